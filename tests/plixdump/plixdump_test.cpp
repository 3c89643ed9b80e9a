// The command in-process, on files in a folder of its own: what goes to each stream and the exit
// code, for each form of the command line and each kind of file.
#include "tools/plixdump/plixdump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/plixdump/dump_builder.h"
#include "tools/plixdump/report.h"

namespace {

using namespace std::literals;
namespace fs = std::filesystem;

// Compared as the entire output, line feed included: on standard error for a wrong command line,
// on standard output for help.
constexpr const char *kUsage = "usage: plixdump [--log] FILE\n";

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

// Takes over `file` and closes it. The rewind is required between writing and reading on one
// stream, and it also flushes what the command wrote. Text is appended by count, so zero bytes in
// a log survive.
std::string readBack(FILE *file) {
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t count = 0;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, count);
    }
    fclose(file);
    return text;
}

class PlixDumpRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  (std::string("plixdump_test_") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left behind. A folder that does
        // not exist is no error for `remove_all`.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const char *name, const std::vector<uint8_t> &bytes) {
        fs::path path = folder_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the command opens it. Binary mode keeps line feeds from being translated
        // on Windows.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // `argv` points into the strings of `args`, which outlive the call. The command name comes
    // first, so `argc` is one more than the number of arguments.
    Outcome run(const std::vector<std::string> &args) {
        std::vector<const char *> argv = {"plixdump"};
        for (const std::string &arg : args) {
            argv.push_back(arg.c_str());
        }
        // "w+" empties what an earlier run in the same test wrote and allows reading back; "b"
        // keeps CR LF as it is. The names `stdout` and `stderr` in the folder are taken by these
        // two files.
        FILE *out = fopen((folder_ / "stdout").string().c_str(), "w+b");
        FILE *err = fopen((folder_ / "stderr").string().c_str(), "w+b");
        EXPECT_TRUE(out != nullptr && err != nullptr);
        int exitCode = PlixDump_Run(static_cast<int>(argv.size()), argv.data(), out, err);
        return Outcome{exitCode, readBack(out), readBack(err)};
    }

    fs::path folder_;
};

const std::vector<TestModule> kModules = {
    {0x180000000, 0x77000, u"Z:\\bin\\plixglhelper64.dll", std::array<uint16_t, 4>{1, 0, 0, 0}},
};

// The order of the streams matters to the test of refused files: the thread list comes last, as
// stream #4, with 4 + 2 * 48 = 100 bytes. A stream added after it or a different thread count
// changes the expected message.
std::vector<uint8_t> fullDump(std::string_view log) {
    return DumpBuilder()
        .comment("Panic: diag child 7\n")
        .exception(0xCAFEBABE, 264, 0x180001234)
        .logTail(log)
        .modules(kModules)
        .threads(2)
        .build();
}

TEST_F(PlixDumpRun, UsageErrorsGiveTheUsageLine) {
    // `--report` stands alone where a file name could, so it checks that an unknown option is not
    // taken for a file.
    const std::vector<std::string> cases[] = {
        {}, {"--log"}, {"-x", "file"}, {"--log", "a", "b"}, {"a", "b"}, {"--report"},
    };
    for (const std::vector<std::string> &args : cases) {
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.exitCode, 2) << args.size() << " arguments";
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, kUsage);
    }
}

TEST_F(PlixDumpRun, HelpGivesTheUsageLine) {
    for (const char *help : {"-h", "--help"}) {
        Outcome outcome = run({help});
        EXPECT_EQ(outcome.exitCode, 0) << help;
        EXPECT_EQ(outcome.out, kUsage) << help;
        EXPECT_EQ(outcome.err, "") << help;
    }
}

// The expected text comes from Report_Format itself, so this checks delivery and leaves the layout
// to the report's own tests. `dump` holds views into `file`, which has to stay alive until the
// comparison.
TEST_F(PlixDumpRun, ReportGoesWholeToStandardOutput) {
    std::vector<uint8_t> file = fullDump("line one\nline two\n");
    Minidump dump;
    std::string problem;
    ASSERT_TRUE(Minidump_Parse(file, &dump, &problem)) << problem;
    Outcome outcome = run({write("PLIX.dmp", file)});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, Report_Format(dump));
    EXPECT_EQ(outcome.err, "");
}

// The control bytes that the report would escape must come out raw here, with no heading and no
// line feed added at the end.
TEST_F(PlixDumpRun, LogGivesTheStoredBytesOnly) {
    const std::string_view stored = "a\r\nb\0c\xff\nlast line without a line feed"sv;
    Outcome outcome = run({"--log", write("PLIX.dmp", fullDump(stored))});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, stored);
    EXPECT_EQ(outcome.err, "");
}

// A missing log is not a failure, so the exit code is 0. The notice goes to standard error, so
// that whoever captures standard output gets log bytes or nothing.
TEST_F(PlixDumpRun, LogOfADumpWithoutOneSaysSo) {
    std::string path = write("PLIX.dmp", DumpBuilder().comment("Panic: x").build());
    Outcome outcome = run({"--log", path});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "plixdump: " + path + ": no log tail\n");
}

// A refused file: exit code 2, nothing on standard output, one line naming file and problem.
void expectRefusal(const Outcome &outcome, const std::string &path, std::string_view problem) {
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    std::string start = "plixdump: " + path + ": " + std::string(problem);
    EXPECT_EQ(outcome.err.substr(0, start.size()), start);
    // The first line feed must be the last character, which allows exactly one line. For empty
    // text both sides would be equal, since `size() - 1` wraps to `npos`; the comparison before
    // this one catches that.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
}

TEST_F(PlixDumpRun, FilesThatAreNotWholeMinidumpsAreRefused) {
    std::vector<uint8_t> whole = fullDump("line\n");
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string_view problem;
    };
    // Half the file still holds the header and the five directory entries, 92 bytes, so the
    // refusal names a stream and not the directory. In the second case only the thread list is
    // cut.
    const Case cases[] = {
        {"half.dmp", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2),
         "stream #"},
        {"last-byte-missing.dmp", std::vector<uint8_t>(whole.begin(), whole.end() - 1),
         "stream #4 (type 0x3, 100 bytes at offset"},
        {"notes.txt", {'n', 'o', 't', 'e', 's', '\n'}, "not a minidump"},
        {"empty.dmp", {}, "not a minidump"},
    };
    for (const Case &c : cases) {
        std::string path = write(c.name, c.bytes);
        // With `--log`, a dump whose log stream is intact is refused as well if another stream is
        // cut: the file is judged whole before anything is written.
        for (std::vector<std::string> args :
             {std::vector<std::string>{path}, std::vector<std::string>{"--log", path}}) {
            // The checks sit in a shared function, so without this trace a failure would not tell
            // which file or option it came from.
            SCOPED_TRACE(std::string(c.name) + (args.size() == 2 ? " --log" : ""));
            expectRefusal(run(args), path, c.problem);
        }
    }
}

TEST_F(PlixDumpRun, FileThatCannotBeOpenedIsRefused) {
    std::string path = (folder_ / "absent.dmp").string();
    // Only the start is compared; the text after the colon is left open.
    expectRefusal(run({path}), path, "cannot open: ");
}

}  // namespace
