// The fatal path of plixglhelper64.dll itself, reached through its exports by glhelper_test_child:
// the text on standard output, the backtrace of frames inside the DLL named from its PDB, the dump.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "tests/support/diagfixture.h"
#include "tests/support/testsupport.h"
#include "tests/support/dump_reader.h"
#include "lib/umlib/version.h"

namespace {

// The child's output is compared as received, so the CR that text mode puts before the line feed
// is part of it.
constexpr const char *kOutOfMemoryOutput = "Panic: Unrecoverable memory allocation failure\r\n";

struct ChildRun {
    testsupport::ChildResult child;
    std::vector<std::string> lines;  // the log file's lines, whole
};

class GlHelperPanicTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::LogDir_Reset(); }
    void TearDown() override { testsupport::LogDir_Reset(); }
    ChildRun Run(const std::string &arguments) {
        testsupport::LogDir_Reset();
        ChildRun run{testsupport::runChild("glhelper_test_child.exe", arguments, 60000), {}};
        run.lines = testsupport::splitLines(testsupport::LogDir_ReadOnlyFile());
        return run;
    }
    diagtest::SearchPathSetting searchPath;
    diagtest::DumpDirectory dumps;
};

using testsupport::logMessageOf;

std::vector<std::string> backtraceOf(const std::vector<std::string> &lines) {
    std::vector<std::string> frames;
    for (const std::string &line : lines) {
        std::string message = logMessageOf(line);
        if (message.starts_with("Backtrace[")) {
            frames.push_back(message);
        }
    }
    return frames;
}

bool anyMatches(const std::vector<std::string> &messages, const std::string &pattern) {
    std::regex expression(pattern);
    return std::any_of(messages.begin(), messages.end(), [&expression](const std::string &text) {
        return std::regex_match(text, expression);
    });
}

}  // namespace

TEST_F(GlHelperPanicTest, EachAllocationOfASecondInitFailingEndsInTheOutOfMemoryPanic) {
    for (int failAt = 1; failAt <= 16; ++failAt) {
        SCOPED_TRACE(failAt);
        ChildRun run = Run("second-init-oom " + std::to_string(failAt));
        if (run.child.exitCode == 0 && run.child.output == "completed\r\n") {
            EXPECT_GT(failAt, 1) << "a second Init allocates nothing";
            return;
        }
        EXPECT_EQ(run.child.exitCode, 1);
        EXPECT_EQ(run.child.output, kOutOfMemoryOutput);
        diagtest::removeTree(dumps.dump());
    }
    ADD_FAILURE() << "the second Init never completed";
}

TEST_F(GlHelperPanicTest, PanicInsideTheDllNamesItsFramesFromThePdbAndLeavesADump) {
    searchPath.set(diagtest::binDirectory());
    ChildRun run = Run("second-init-oom 1");
    EXPECT_EQ(run.child.exitCode, 1);
    EXPECT_EQ(run.child.output, kOutOfMemoryOutput);

    auto text = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string &line) {
        return logMessageOf(line) == "Panic: Unrecoverable memory allocation failure\r\n";
    });
    ASSERT_NE(text, run.lines.end()) << "no panic text in the log";
    uint32_t panicking = 0;
    logMessageOf(*text, &panicking);
    ASSERT_NE(text + 1, run.lines.end());
    EXPECT_TRUE(logMessageOf(*(text + 1)).starts_with("Panic: QUIL WDDM Usermode Driver. Version "))
        << *(text + 1);
    std::vector<std::string> messages;
    for (auto line = run.lines.begin(); line != text; ++line) {
        messages.push_back(logMessageOf(*line));
    }
    EXPECT_TRUE(anyMatches(messages, "driver line before the second start\r\n"));

    std::vector<std::string> frames = backtraceOf(run.lines);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        frames[0], std::regex(R"(Backtrace\[ 0\] rip=)" PLIX_TEST_ADDRESS
                              R"( UMDebugBacktrace\+0x[0-9a-f]+ backtrace\.cpp:\d+\r\n)")))
        << frames[0];
    EXPECT_TRUE(
        std::regex_match(frames[1], std::regex(R"(Backtrace\[ 1\] rip=)" PLIX_TEST_ADDRESS
                                               R"( Panic\+0x[0-9a-f]+ panic\.cpp:\d+\r\n)")))
        << frames[1];
    EXPECT_TRUE(anyMatches(frames, R"(Backtrace\[[ \d]\d\] rip=)" PLIX_TEST_ADDRESS
                                   R"( PLIXGLHelperInit\+0x[0-9a-f]+ glhelper\.cpp:\d+\r\n)"))
        << "the export's own frame";

    DumpFacts dump = Dump_Read(diagtest::readFileW(dumps.file(L"PLIX.dmp")));
    EXPECT_EQ(dump.problem, "");
    EXPECT_EQ(dump.exceptionCode, 0xCAFEBABEu);
    EXPECT_EQ(dump.exceptionThread, panicking);
    // A 32-bit driver's dump is an x86 one, also on a 64-bit machine.
    EXPECT_EQ(dump.processorArchitecture,
              sizeof(void *) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
    std::vector<std::string> all;
    for (const std::string &line : run.lines) {
        all.push_back(logMessageOf(line));
    }
    EXPECT_TRUE(anyMatches(all, R"(  image file .*\\)" PLIX_PRODUCT_NAME R"(\.dll\r\n)"));
}

// With no log file the dump alone tells the story: the comment names the panic, and the log tail
// holds the driver's lines in order and ends with the panic's own.
TEST_F(GlHelperPanicTest, DumpOfAPanicWithoutAFileCarriesTheCommentAndTheDriverLines) {
    ChildRun run = Run("story-without-file");
    EXPECT_EQ(run.child.exitCode, 1);
    EXPECT_EQ(run.child.output, kOutOfMemoryOutput);
    EXPECT_TRUE(run.lines.empty()) << "no log file was opened";

    std::string bytes = diagtest::readFileW(dumps.file(L"PLIX.dmp"));
    DumpView view(bytes);
    const MINIDUMP_DIRECTORY *comment = view.stream(CommentStreamA);
    const MINIDUMP_DIRECTORY *tail = view.stream(PLIXGLHELPER_DUMP_LOG_STREAM);
    ASSERT_TRUE(comment != nullptr && view.holds(comment->Location)) << "no comment stream";
    ASSERT_TRUE(tail != nullptr && view.holds(tail->Location)) << "no log tail stream";
    std::string commentText = bytes.substr(comment->Location.Rva, comment->Location.DataSize);
    EXPECT_TRUE(commentText.starts_with("Panic: Unrecoverable memory allocation failure\n"))
        << commentText;

    std::vector<std::string> messages;
    for (const std::string &line :
         testsupport::splitLines(bytes.substr(tail->Location.Rva, tail->Location.DataSize))) {
        messages.push_back(logMessageOf(line));
    }
    std::vector<std::string> driverLines;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(driverLines),
                 [](const std::string &message) { return message.starts_with("driver line "); });
    EXPECT_EQ(driverLines, (std::vector<std::string>{"driver line 1 of 3\n", "driver line 2 of 3\n",
                                                     "driver line 3 of 3\n"}));
    auto panicText = std::find(messages.begin(), messages.end(),
                               "Panic: Unrecoverable memory allocation failure\n");
    ASSERT_NE(panicText, messages.end()) << "the panic's own lines are not in the tail";
    auto lastDriverLine = std::find(messages.begin(), messages.end(), "driver line 3 of 3\n");
    EXPECT_LT(lastDriverLine, panicText);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "CoreDump_CoreDump: faking exception to get context\n");
}
