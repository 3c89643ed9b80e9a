/*
 * Starts a child process that panics or prints a frame, then checks its exit code, its output, its
 * log file and the dump it leaves. A child is needed because a panic ends the process. Run gives
 * each child a stamp that names its log, and backtrace checks what all panics share and hands back
 * the frame lines, which each test then matches against its own symbol setup. The search path has
 * to be set before Run, since the child looks it up while it panics.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/diagfixture.h"

using diagtest::SearchPathSetting;

namespace {

// What is left of a finished child: messages are the lines of its log file, while output is what
// it printed.
struct ChildRun {
    int exitCode;
    std::string output;
    std::vector<std::string> messages;
};

// Runs the child over a clean log directory (this process opens no log file of its own), with its
// dumps going to a private TMP.
class PanicDiagTest : public LogWriterTest {
protected:
    // The child names its log file after the stamp given here, so that only its own lines are read.
    ChildRun Run(const std::string &arguments) {
        // The counter goes up first, so process 1000 gets 16001 for its first run in a test. The
        // factor 16 keeps the stamps of neighbouring process ids apart for up to 15 runs.
        std::string stamp = std::to_string(GetCurrentProcessId() * 16 + ++runs);
        testsupport::ChildResult child =
            testsupport::runChild("diag_test_child.exe", arguments + " " + stamp);
        // Standard output is in text mode: the line feed reaches us as CR LF.
        std::string output = testsupport::withoutCarriageReturns(child.output);
        std::string log =
            std::string(testsupport::kLogDirectory) + "\\plixum_glhelper_" + stamp + "-0.log";
        // Read only after the child has ended, when its log is complete.
        return {child.exitCode, output, messagesIn(testsupport::readWholeFile(log))};
    }
    static bool matches(const std::string &message, const char *pattern) {
        // regex_match needs the whole message to fit, so a pattern must account for the closing CR
        // LF too.
        return std::regex_match(message, std::regex(pattern));
    }
    // Checks the order text, banner, backtrace, dump; returns the backtrace lines.
    std::vector<std::string> backtrace(const ChildRun &run, size_t firstFrame) const;

    SearchPathSetting searchPath;
    diagtest::DumpDirectory dumps;
    uint32_t runs = 0;
};

// firstFrame is the number of lines ahead of the backtrace: 2 for the panic text and the banner, 3
// when a note about the search path follows them.
std::vector<std::string> PanicDiagTest::backtrace(const ChildRun &run, size_t firstFrame) const {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Panic: diag child 7\n");
    std::vector<std::string> frames;
    // Checked first because the code below indexes messages directly. The empty result also stops
    // callers that require two frames.
    if (run.messages.size() < firstFrame + 2) {
        ADD_FAILURE() << "only " << run.messages.size() << " lines";
        return frames;
    }
    EXPECT_EQ(run.messages[0], "Panic: diag child 7\r\n");
    EXPECT_TRUE(run.messages[1].starts_with("Panic: QUIL WDDM Usermode Driver. Version "))
        << run.messages[1];
    size_t index = firstFrame;
    // Stops at the first line that is no frame; that line must be the start of the dump.
    for (; index < run.messages.size() && run.messages[index].starts_with("Backtrace["); index++) {
        frames.push_back(run.messages[index]);
    }
    EXPECT_GE(frames.size(), 2u);
    EXPECT_LT(index, run.messages.size());
    if (index < run.messages.size()) {
        EXPECT_EQ(run.messages[index], "CoreDump_CoreDump: faking exception to get context\r\n");
    }
    size_t dumpLines = 0;
    // The increment steps over the "faking exception" line already checked.
    for (index++; index < run.messages.size(); index++) {
        // Lines with two leading spaces continue a module's entry, such as its checksum or file
        // version. Anything else, a failure of the dump for instance, fails the test.
        bool dumpLine = run.messages[index].starts_with("WDDMCoreDump: Including thread ") ||
                        run.messages[index].starts_with("WDDMCoreDump: including module ") ||
                        run.messages[index].starts_with("  ");
        EXPECT_TRUE(dumpLine) << run.messages[index];
        dumpLines += dumpLine;
    }
    EXPECT_GT(dumpLines, 0u);
    // One file and no generations: the child dumped once, into this test's own directory.
    EXPECT_EQ(dumps.files(), std::vector<std::wstring>{L"PLIX.dmp"});
    return frames;
}

TEST_F(PanicDiagTest, FirstPanicResolvesUMDebugBacktraceAndPanicThroughThePdb) {
    searchPath.set(diagtest::binDirectory());
    ChildRun run = Run("panic");
    std::vector<std::string> frames = backtrace(run, 2);
    ASSERT_GE(frames.size(), 2u);
    // The index is padded to two places, hence the space in "[ 0]". Frame 0 is the backtrace
    // function itself and frame 1 its caller, Panic.
    EXPECT_TRUE(matches(frames[0], R"(Backtrace\[ 0\] rip=)" PLIX_TEST_ADDRESS
                                   R"( UMDebugBacktrace\+0x[0-9a-f]+ backtrace\.cpp:\d+\r\n)"))
        << frames[0];
    EXPECT_TRUE(matches(frames[1], R"(Backtrace\[ 1\] rip=)" PLIX_TEST_ADDRESS
                                   R"( Panic\+0x[0-9a-f]+ panic\.cpp:\d+\r\n)"))
        << frames[1];
}

// A directory longer than MAX_PATH in the registry's search path: dropped with one line, the
// directories around it still find the pdb, and the panic ends as always.
class PanicLongSearchDirectoryTest : public PanicDiagTest,
                                     public ::testing::WithParamInterface<size_t> {};

TEST_P(PanicLongSearchDirectoryTest, IsDroppedAndTheRestResolves) {
    size_t length = GetParam();
    // The drive prefix takes 3 of the characters, so a length of 261 means 258 times 'd'.
    std::string longDirectory = "C:\\" + std::string(length - 3, 'd');
    // The long directory stands in the middle and the first one does not exist, so the frames
    // resolve only if the entry after the dropped one is still used.
    searchPath.set("C:\\missing;" + longDirectory + ";" + diagtest::binDirectory());
    ChildRun run = Run("panic");
    ASSERT_GE(run.messages.size(), 3u);
    EXPECT_EQ(run.messages[2], "UMDebugInitializeSymbols: search path directory of " +
                                   std::to_string(length) + " characters dropped\r\n");
    std::vector<std::string> frames = backtrace(run, 3);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(matches(frames[0],
                        R"(Backtrace\[ 0\] rip=)" PLIX_TEST_ADDRESS R"( UMDebugBacktrace\+.*\r\n)"))
        << frames[0];
}

// MAX_PATH + 1 is the shortest length here, one past the limit; the others go far beyond it.
INSTANTIATE_TEST_SUITE_P(Lengths, PanicLongSearchDirectoryTest,
                         ::testing::Values(MAX_PATH + 1, 300, 1000, 4000));

TEST_F(PanicDiagTest, FirstPanicWithoutTheSearchPathPrintsBareAddresses) {
    ChildRun run = Run("panic");
    ASSERT_GE(run.messages.size(), 3u);
    EXPECT_EQ(run.messages[2], "UMDebugGetSearchPath: Open failed result = 2.\r\n");
    // The pattern ends right after the address, so a frame with a function name would fail. The
    // index may have one digit or two.
    for (const std::string &frame : backtrace(run, 3)) {
        EXPECT_TRUE(matches(frame, R"(Backtrace\[[ \d]\d\] rip=)" PLIX_TEST_ADDRESS R"(\r\n)"))
            << frame;
    }
}

// No panic takes place here: the child prints one frame and ends with 0, so a single line is the
// whole log. The frame is the address of the exported function itself, which is why the offset is
// exactly +0.
TEST_F(PanicDiagTest, FramesInsideTheProductResolveThroughItsPdb) {
    searchPath.set(diagtest::binDirectory());
    ChildRun run = Run("product-frame dll");
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_TRUE(matches(run.messages[0],
                        R"(Backtrace\[ 0\] rip=)" PLIX_TEST_ADDRESS
                        R"( PLIXGLHelperGetDevCapMaxCount\+0 glhelper\.cpp:\d+\r\n)"))
        << run.messages[0];
}

}  // namespace
