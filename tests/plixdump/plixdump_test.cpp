// The command in-process, on files in a folder of its own: what goes to each stream and the exit
// code, for each form of the command line and each kind of file.
#include "tools/plixdump/plixdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/plixdump/dump_builder.h"
#include "tools/plixdump/json.h"
#include "tools/plixdump/report.h"

namespace {

using namespace std::literals;
namespace fs = std::filesystem;

// Compared whole, line feed included. The same text serves two cases: on standard error with exit
// code 2 after a mistake, and on standard output with exit code 0 when asked for.
constexpr const char *kUsage =
    "usage: plixdump [--log | --json | --signature] [--symbols DIR]... FILE...\n";

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

// Each test gets a folder named after itself, so tests that run side by side do not meet. write
// puts a dump there and returns its path, and run passes such paths to the command and collects
// what it printed.
class PlixDumpRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  (std::string("plixdump_test_") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed leaves its folder behind, because TearDown did not happen.
        // Clearing it first keeps those files out of this run.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const char *name, const std::vector<uint8_t> &bytes) {
        fs::path path = folder_ / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the path is returned. Binary mode keeps line feeds as they are on every platform.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // The pointers in argv point into the strings of args, which outlive the call. May be used
    // several times in a test: opening with "w+b" empties both files, so each Outcome holds the
    // output of its own run.
    Outcome run(const std::vector<std::string> &args) {
        std::vector<const char *> argv = {"plixdump"};
        for (const std::string &arg : args) {
            argv.push_back(arg.c_str());
        }
        FILE *out = fopen((folder_ / "stdout").string().c_str(), "w+b");
        FILE *err = fopen((folder_ / "stderr").string().c_str(), "w+b");
        EXPECT_TRUE(out != nullptr && err != nullptr);
        // Must finish before the files are read back, so the exit code is taken first and the
        // Outcome is put together afterwards.
        int exitCode = PlixDump_Run(static_cast<int>(argv.size()), argv.data(), out, err);
        return Outcome{exitCode, DumpBuilder_ReadBack(out), DumpBuilder_ReadBack(err)};
    }

    fs::path folder_;
};

const std::vector<TestModule> kModules = {
    {0x180000000, 0x77000, u"Z:\\bin\\plixglhelper64.dll", std::array<uint16_t, 4>{1, 0, 0, 0}},
};

// Eight streams, with the threads last as number 7, an order that the expected messages for cut
// files rely on. The process id is thread + 8, 272 by default. The first two of the four frames
// count as library frames, so a signature begins at 0x180003030. The list of 2 threads does not
// include 264.
std::vector<uint8_t> fullDump(std::string_view log, uint32_t thread = 264) {
    return DumpBuilder()
        .comment("Panic: diag child 7\n")
        .exceptionWithContext(0xCAFEBABE, thread, 0x180001234, 0x1234)
        .backtrace(thread, 2, {0x180001010, 0x180002020, 0x180003030, 0x180004040})
        .logTail(log)
        .systemInfo(kMinidumpArchitectureAmd64, 2, 10, 0, 19045)
        .miscInfo(thread + 8, 1798766900)
        .modules(kModules)
        .threads(2)
        .build();
}

// Covers a missing file, an unknown option, --symbols without its folder, both alone and after a
// file, and a second mode, even the same one twice. The check on standard output makes sure that
// nothing is printed before the mistake is found.
TEST_F(PlixDumpRun, UsageErrorsGiveTheUsageLine) {
    const std::vector<std::string> cases[] = {
        {},
        {"--log"},
        {"-x", "file"},
        {"--report"},
        {"--symbols"},
        {"--json", "--log", "a"},
        {"--json", "--json", "a"},
        {"a", "--symbols"},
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

// The expected text comes from the same parser and formatter that the command is built on. So this
// does not judge the report's wording but checks that the command passes it on complete, with
// nothing before or after. The vector has to live until the comparison, since dump refers to its
// bytes.
TEST_F(PlixDumpRun, ReportGoesWholeToStandardOutput) {
    std::vector<uint8_t> file = fullDump("line one\nline two\n");
    Minidump dump;
    std::string problem;
    ASSERT_TRUE(Minidump_Parse(file, &dump, &problem)) << problem;
    Outcome outcome = run({write("PLIX.dmp", file)});
    EXPECT_EQ(outcome.exitCode, 0);
    DumpAnalysis analysis{&dump, Frames_Of(dump), false, {}, ""};
    EXPECT_EQ(outcome.out, Report_Format(analysis));
    EXPECT_EQ(outcome.err, "");
}

// The number in "diag child 7" becomes N and the two library frames are skipped. The other two are
// given relative to their module, 0x180003030 - 0x180000000 = 0x3030, so the load address does not
// matter. A tab separates the signature from the path.
TEST_F(PlixDumpRun, SignatureIsOneLineWithTheFile) {
    std::string path = write("PLIX.dmp", fullDump("line\n"));
    Outcome outcome = run({"--signature", path});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out,
              "panic: diag child N | plixglhelper64.dll@0x3030 | "
              "plixglhelper64.dll@0x4040\t" +
                  path + "\n");
    EXPECT_EQ(outcome.err, "");
}

// Two processes, one panic site: one bucket whatever their process and thread ids.
TEST_F(PlixDumpRun, DumpsOfOneSiteShareTheirSignature) {
    // The two dumps differ in thread id, in process id (272 and 9009) and in log, but have the
    // same panic text and frames.
    std::string first = write("first.dmp", fullDump("a\n", 264));
    std::string second = write("second.dmp", fullDump("b\nc\n", 9001));
    Outcome outcome = run({"--signature", first, second});
    ASSERT_EQ(outcome.exitCode, 0);
    size_t lineEnd = outcome.out.find('\n');
    std::string one = outcome.out.substr(0, outcome.out.find('\t'));
    // The second signature starts after the first line feed and runs to the next tab. The paths
    // are cut away because they differ by design.
    std::string two =
        outcome.out.substr(lineEnd + 1, outcome.out.find('\t', lineEnd) - lineEnd - 1);
    EXPECT_EQ(one, two);
    EXPECT_EQ(one.find("264"), std::string::npos);
    EXPECT_EQ(two.find("9001"), std::string::npos);
}

// Frame 2 is the first one after the library frames. No symbol folder is given, hence the null
// function and missing_symbols. The code_id is the module's time stamp as eight hex digits, here
// zeros, followed by its size 77000 in hex. The end address is base plus size.
TEST_F(PlixDumpRun, JsonHasTheFieldsOfTheStackWalkers) {
    Outcome outcome = run({"--json", write("PLIX.dmp", fullDump("line one\nline two\n"))});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_EQ(outcome.out.back(), '\n');
    nlohmann::json object = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(object["schema_version"], kJsonSchemaVersion);
    EXPECT_EQ(object["crash_info"]["type"], "0xcafebabe");
    EXPECT_EQ(object["crash_info"]["address"], "0x180001234");
    EXPECT_EQ(object["crash_info"]["crashing_thread"], nullptr);  // thread 264 is not listed
    const nlohmann::json &frame = object["crashing_thread"]["frames"][2];
    EXPECT_EQ(frame["frame"], 2);
    EXPECT_EQ(frame["module"], "plixglhelper64.dll");
    EXPECT_EQ(frame["module_offset"], "0x3030");
    EXPECT_EQ(frame["function"], nullptr);
    EXPECT_EQ(frame["trust"], "prewalked");
    EXPECT_EQ(object["crashing_thread"]["registers"]["rip"], "0x180001234");
    const nlohmann::json &module = object["modules"][0];
    EXPECT_EQ(module["base_addr"], "0x180000000");
    EXPECT_EQ(module["end_addr"], "0x180077000");
    EXPECT_EQ(module["filename"], "plixglhelper64.dll");
    EXPECT_EQ(module["code_id"], "0000000077000");
    EXPECT_EQ(module["version"], "1.0.0.0");
    EXPECT_EQ(module["missing_symbols"], true);
    EXPECT_EQ(object["system_info"]["os_ver"], "10.0.19045");
    EXPECT_EQ(object["system_info"]["cpu_arch"], "amd64");
    EXPECT_EQ(object["system_info"]["cpu_count"], 2);
    EXPECT_EQ(object["threads"].size(), 2u);
    EXPECT_EQ(object["misc_info"]["pid"], 272);
    EXPECT_EQ(object["panic"]["text"], "Panic: diag child 7\n");
    EXPECT_EQ(object["log_tail"]["lines"], 2);
    EXPECT_EQ(object["log_tail"]["text"], "line one\nline two\n");
    EXPECT_EQ(object["signature"],
              "panic: diag child N | plixglhelper64.dll@0x3030 | plixglhelper64.dll@0x4040");
}

// Bytes that are not UTF-8 cannot stop the JSON: they become U+FFFD.
TEST_F(PlixDumpRun, JsonOfAnyBytesIsValid) {
    // Each of the three bad bytes gets its own replacement rather than one for the whole run,
    // while the zero and the line feed are valid and stay. The sv suffix keeps that zero in both
    // the input and the expected text.
    Outcome outcome = run({"--json", write("PLIX.dmp", fullDump("\xff\xfe\x9b\x00\n"sv))});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    nlohmann::json object = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(object["log_tail"]["text"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x00\n"sv);
}

// JSON Lines: one object per file, and a refused file between them costs only its own line.
TEST_F(PlixDumpRun, SeveralFilesAreEachReadInTurn) {
    // The refused file stands in the middle, so the second good one proves that reading goes on
    // after it. One refusal is enough to make the exit code 2, although both good files were
    // printed.
    std::string good = write("good.dmp", fullDump("a\n"));
    std::string bad = write("bad.dmp", {'n', 'o'});
    Outcome outcome = run({"--json", good, bad, good});
    EXPECT_EQ(outcome.exitCode, 2);
    std::vector<std::string> lines;
    for (size_t start = 0; start < outcome.out.size();) {
        size_t end = outcome.out.find('\n', start);
        lines.push_back(outcome.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines) {
        EXPECT_EQ(nlohmann::json::parse(line)["panic"]["text"], "Panic: diag child 7\n");
    }
    EXPECT_EQ(outcome.err,
              "plixdump: " + bad + ": not a minidump: 2 bytes, less than the 32-byte header\n");
}

TEST_F(PlixDumpRun, LogOfALongStreamIsWholeAndByteForByte) {
    // More than three times what the report shows, with 5 bytes extra so that the length is no
    // round multiple and a copy made in blocks has a short last piece. The marked first and last
    // lines show that neither end is lost.
    std::string stored = "first\n" + std::string(3 * kMinidumpTextShown + 5, 'x') + "last\n";
    Outcome outcome = run({"--log", write("PLIX.dmp", fullDump(stored))});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, stored);
}

// The output must not gain a final line feed, be cut at the zero, or have its carriage return
// changed.
TEST_F(PlixDumpRun, LogGivesTheStoredBytesOnly) {
    const std::string_view stored = "a\r\nb\0c\xff\nlast line without a line feed"sv;
    Outcome outcome = run({"--log", write("PLIX.dmp", fullDump(stored))});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, stored);
    EXPECT_EQ(outcome.err, "");
}

// A dump without a log is still a good dump, so the exit code is 0. The note goes to standard
// error, which leaves standard output empty for whoever redirects it into a file.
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
    // The first line feed must be the last byte, which means exactly one complete line. For an
    // empty text both sides would be npos and match, so it is the comparison of the start that
    // catches a silent refusal.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
}

// The expected problems depend on the layout of fullDump: half the file ends inside the
// exception's context, and the last byte belongs to the thread list, 4 + 2 * 48 = 100 bytes.
// Adding or moving a stream there changes these lines.
TEST_F(PlixDumpRun, FilesThatAreNotWholeMinidumpsAreRefused) {
    std::vector<uint8_t> whole = fullDump("line\n");
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string_view problem;
    };
    const Case cases[] = {
        {"half.dmp", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2),
         "the exception's context (1232 bytes at offset"},
        {"last-byte-missing.dmp", std::vector<uint8_t>(whole.begin(), whole.end() - 1),
         "stream #7 (type 0x3, 100 bytes at offset"},
        {"notes.txt", {'n', 'o', 't', 'e', 's', '\n'}, "not a minidump"},
        {"empty.dmp", {}, "not a minidump"},
    };
    for (const Case &c : cases) {
        std::string path = write(c.name, c.bytes);
        // --log needs nothing but the log stream, yet it must refuse the same files with the same
        // line, even when the damage lies in another stream.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{path}, std::vector<std::string>{"--log", path}}) {
            SCOPED_TRACE(std::string(c.name) + (args.size() == 2 ? " --log" : ""));
            expectRefusal(run(args), path, c.problem);
        }
    }
}

TEST_F(PlixDumpRun, FileThatCannotBeOpenedIsRefused) {
    // The test stops at the colon because the reason after it is left to the system and can differ
    // between platforms.
    std::string path = (folder_ / "absent.dmp").string();
    expectRefusal(run({path}), path, "cannot open: ");
}

#ifndef _WIN32
// A device or a FIFO would be read until memory runs out, or wait for a writer forever.
TEST_F(PlixDumpRun, OnlyRegularFilesAreRead) {
    std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string_view problem;
    };
    // The folder has a message of its own, as it is the likeliest slip on a command line. The
    // check must come before any read: /dev/zero has no end, so a test that reached the reading
    // would not return.
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {folder_.string(), "a folder, not a file"},
    };
    for (const Case &c : cases) {
        for (const char *mode : {"--json", "--signature", "--log"}) {
            SCOPED_TRACE(c.path + " " + mode);
            expectRefusal(run({mode, c.path}), c.path, c.problem);
        }
    }
}
#endif

}  // namespace
