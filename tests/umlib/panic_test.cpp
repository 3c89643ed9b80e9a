/*
 * Runs Panic scenarios in a child process, since Panic ends the process that calls it, and checks
 * what is left behind. runPanicChild starts the child with a scenario name and gathers its exit
 * code, output and log; FatalPathTest::Run adds the dump files, read once the child is gone. The
 * thread id in the panic text ties the three together: it is parsed from the output, then looked
 * up in the log and the dump. Runs share one log directory that is reset around each of them, so
 * they must not overlap. The allocation helpers are tested in this process instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "lib/umlib/panic.h"
#include "lib/umlib/version.h"
#include "tests/support/diagfixture.h"
#include "tests/support/testsupport.h"
#include "tests/support/dump_reader.h"

using testsupport::LogDir_ReadOnlyFile;
using testsupport::runChild;

namespace {

struct PanicRun {
    int exitCode;
    std::string output;
    std::vector<std::string> messages;  // the message part of every log line
    std::string log;                    // the whole log file
};

// The first reset keeps an earlier log from being taken for this run's. The log has to be read
// before the second reset, which leaves nothing for the next test.
PanicRun runPanicChild(const char *scenario, uint32_t timeoutMs = 60000) {
    testsupport::LogDir_Reset();
    testsupport::ChildResult child = runChild("umlib_test_child.exe", scenario, timeoutMs);
    std::string log = LogDir_ReadOnlyFile();
    PanicRun run{child.exitCode, child.output, testsupport::logMessages(log), log};
    testsupport::LogDir_Reset();
    return run;
}

// Standard output is a text-mode stream: each line feed arrives as CR LF.
std::string textMode(std::string text) {
    // After the insertion the line feed sits at at + 1, so the search goes on from at + 2; from at
    // + 1 it would find the same line feed for ever. "a\n" has at = 1, becomes "a\r\n", and the
    // next search starts at 3, the end.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, "\r");
    }
    return text;
}

// Compares whole messages, so the text passed in must carry its closing CR LF.
bool contains(const std::vector<std::string> &messages, const std::string &message) {
    return std::ranges::find(messages, message) != messages.end();
}

// The thread id at the end of a panic text such as "Panic: racer 1234\r\n"; 0 when it has none.
uint32_t threadIn(const std::string &text, const char *words) {
    std::smatch match;
    std::regex pattern(std::string("Panic: ") + words + " (\\d+)\r\n");
    // regex_match must cover the whole text, so a second panic text before or after the first also
    // gives 0. The words go into the pattern unescaped and must hold no regex operators.
    return std::regex_match(text, match, pattern) ? std::stoul(match[1]) : 0;
}

// The messages that one thread logged, in order.
std::vector<std::string> messagesOfThread(const std::string &log, uint32_t thread) {
    // The closing " |" keeps thread 12 from matching the lines of thread 123.
    const std::string marker = "| Thread ID: " + std::to_string(thread) + " |";
    std::vector<std::string> messages;
    for (const std::string &line : testsupport::splitLines(log)) {
        size_t at = line.find(marker);
        if (at != std::string::npos) {
            messages.push_back(line.substr(at + marker.size()));
        }
    }
    return messages;
}

// The fatal path with other threads in the way: each run gets a dump directory of its own and at
// most 15 seconds.
class FatalPathTest : public ::testing::Test {
protected:
    struct FatalRun {
        PanicRun panic;
        std::vector<std::wstring> dumpFiles;
        DumpFacts dump;
    };
    FatalRun Run(const char *scenario) {
        // The initializers in braces are evaluated from left to right, so the child has ended
        // before the dump directory is listed.
        FatalRun run{runPanicChild(scenario, 15000), dumps.files(), {}};
        run.dump = Dump_Read(diagtest::readFileW(dumps.file(L"PLIX.dmp")));
        return run;
    }
    // Exit code 1, standard output holding only the panic text made of words and a thread id, and
    // one whole PLIX.dmp whose exception is the marker raised on that thread. Returns the thread,
    // or 0 without the text.
    static uint32_t expectTheEndOfOnePanic(const FatalRun &run, const char *words) {
        // These are EXPECT checks because a failing ASSERT returns without a value, which a
        // function returning the thread does not allow. One run therefore reports every mismatch.
        EXPECT_EQ(run.panic.exitCode, 1);
        uint32_t thread = threadIn(run.panic.output, words);
        EXPECT_NE(thread, 0u) << "not the one panic text: " << run.panic.output;
        EXPECT_EQ(run.dumpFiles, std::vector<std::wstring>{L"PLIX.dmp"});
        EXPECT_EQ(run.dump.problem, "");
        EXPECT_EQ(run.dump.exceptionCode, 0xCAFEBABEu);
        EXPECT_EQ(run.dump.exceptionThread, thread);
        EXPECT_GT(run.dump.memoryRanges, 0u);
        return thread;
    }
    // The framework builds a new fixture for each test, but several runs within one test share
    // this directory.
    diagtest::DumpDirectory dumps;
};

}  // namespace

TEST(Panic, FirstPanicLogsTextBannerBacktraceThenDumpAndExitsWith1) {
    PanicRun run = runPanicChild("first");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, textMode("Panic: first 1\n"));
    ASSERT_GE(run.messages.size(), 3u);
    EXPECT_EQ(run.messages[0], "Panic: first 1\r\n");
    EXPECT_EQ(run.messages[1], std::string("Panic: QUIL WDDM Usermode Driver. Version ") +
                                   PLIX_VERSION_STRING + ". Build " + PLIX_BUILD_STRING + ".\r\n");
    size_t index = 2;
    while (index < run.messages.size() && !run.messages[index].starts_with("Backtrace[")) {
        ++index;  // the symbol handler's set-up lines, if any
    }
    ASSERT_LT(index, run.messages.size()) << "no backtrace line";
    // Passes over the whole block of frames, however deep the stack is; the line right after it
    // must be the dump's first.
    while (index < run.messages.size() && run.messages[index].starts_with("Backtrace[")) {
        ++index;
    }
    ASSERT_LT(index, run.messages.size());
    EXPECT_EQ(run.messages[index], "CoreDump_CoreDump: faking exception to get context\r\n");
}

TEST(Panic, BeforeStartOnlyStandardOutputReceivesTheText) {
    PanicRun run = runPanicChild("before-start");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, textMode("Panic: first 1\n"));
    EXPECT_TRUE(run.messages.empty());
}

TEST(Panic, TextIsCutTo4095Characters) {
    PanicRun run = runPanicChild("long");
    EXPECT_EQ(run.exitCode, 1);
    // The cut counts the prefix: 7 characters of "Panic: " and 4088 of the 5000 letters make 4095.
    // The line feed is cut off too if a text has one beyond that point.
    EXPECT_EQ(run.output, "Panic: " + std::string(4088, 'L'));
    ASSERT_FALSE(run.messages.empty());
    // The text has no line feed, so the banner's line follows it on the same line.
    const std::string text = "Panic: " + std::string(4088, 'L');
    // The one character more, "2", is the first of the banner line's time stamp and shows that the
    // text stops exactly there.
    EXPECT_EQ(run.messages[0].substr(0, text.size() + 1), text + "2");
}

TEST(Panic, NestedPanicLogsPanicLoopAndItsOwnText) {
    PanicRun run = runPanicChild("nested");
    EXPECT_EQ(run.exitCode, 1);
    // The outer text is in the log but not in standard output: the inner panic starts during the
    // dump and ends the process before the outer one gets to print.
    EXPECT_EQ(run.output, textMode("Panic: inner panic\n"));
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2], "Panic Loop.\r\n");
    EXPECT_EQ(run.messages.back(), "Panic: inner panic\r\n");
    EXPECT_EQ(run.messages[0], "Panic: outer\r\n");
}

TEST(Panic, ThirdPanicExitsAtOnceWritingNothing) {
    PanicRun run = runPanicChild("third");
    EXPECT_EQ(run.exitCode, 1);
    // The second panic faults while logging "Panic Loop." and the third exits from inside that
    // fault, so none of the three reaches standard output and the dump's line stays the last in
    // the log.
    EXPECT_EQ(run.output, "");
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), "CoreDump_CoreDump: faking exception to get context\r\n");
}

TEST(Panic, VerifyNamesTheSourceFileRelativeToTheRepository) {
    PanicRun run = runPanicChild("verify");
    EXPECT_EQ(run.exitCode, 1);
    // The prefix stops at the colon, before the line number, so that edits to the child don't
    // break the test.
    EXPECT_TRUE(run.output.starts_with("Panic: VERIFY tests/umlib/umlib_test_child.cpp:"))
        << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - 3), " \r\n");
}

TEST(Panic, OutOfMemoryText) {
    PanicRun run = runPanicChild("oom");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, textMode("Panic: Unrecoverable memory allocation failure\n"));
}

TEST_F(FatalPathTest, LogLockHeldForeverInAPortCallStillGivesTextDumpAndExitCode) {
    FatalRun run = Run("held-lock");
    expectTheEndOfOnePanic(run, "held lock");
    // Nothing got past the holder: the log lock was never free again.
    EXPECT_TRUE(run.panic.messages.empty()) << run.panic.messages[0];
}

TEST_F(FatalPathTest, OtherThreadPanickingDuringTheDumpLogsItsTextAndWaitsForTheEnd) {
    FatalRun run = Run("other-thread-during-dump");
    expectTheEndOfOnePanic(run, "first thread");
    const std::vector<std::string> &messages = run.panic.messages;
    auto marker = std::find(messages.begin(), messages.end(),
                            std::string("CoreDump_CoreDump: faking exception to get context\r\n"));
    ASSERT_NE(marker, messages.end());
    ASSERT_NE(marker + 1, messages.end());
    // The child starts the second thread from the handler of the marker exception and waits for
    // it, so its text is expected directly after the line that announces that exception.
    uint32_t second = threadIn(*(marker + 1), "second thread");
    EXPECT_NE(second, 0u) << *(marker + 1);
    EXPECT_NE(std::find(run.dump.threads.begin(), run.dump.threads.end(), second),
              run.dump.threads.end())
        << "the second thread lives on in the dump";
    EXPECT_TRUE(
        contains(messages, "WDDMCoreDump: Including thread " + std::to_string(second) + "\r\n"));
    // That line belongs to a panic within a panic on the same thread, as in the nested scenario,
    // not to a second thread.
    EXPECT_FALSE(contains(messages, "Panic Loop.\r\n"));
}

// The dump begins after the fatal path's whole budget of waiting has gone by, while another thread
// takes the log lock as a thread logging line after line would: the panic's lines still wait their
// turn, and none is lost.
TEST_F(FatalPathTest, LogLockBusyWithoutPauseCostsTheFatalPathNoLine) {
    FatalRun run = Run("busy-logger");
    uint32_t panicking = expectTheEndOfOnePanic(run, "beside a busy logger");
    ASSERT_NE(panicking, 0u);
    std::vector<std::string> messages = messagesOfThread(run.panic.log, panicking);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(threadIn(messages[0], "beside a busy logger"), panicking);
    EXPECT_TRUE(messages[1].starts_with("Panic: QUIL WDDM Usermode Driver. Version "));
    auto marker = std::find(messages.begin(), messages.end(),
                            std::string("CoreDump_CoreDump: faking exception to get context\r\n"));
    ASSERT_NE(marker, messages.end());
    int frames = 0;
    for (auto message = messages.begin() + 2; message != marker; ++message) {
        int index = -1;
        // Lines of other kinds are skipped without counting. Were frame 1 lost, the indexes 0, 2
        // would meet the expected 0, 1 and fail.
        if (sscanf(message->c_str(), "Backtrace[%d]", &index) == 1) {
            EXPECT_EQ(index, frames++) << "a frame line is missing";
        }
    }
    EXPECT_GE(frames, 2);
    size_t threadLines = 0;
    for (auto message = marker + 1; message != messages.end(); ++message) {
        if (message->starts_with("WDDMCoreDump: Including thread ")) {
            ++threadLines;
            continue;
        }
        ASSERT_TRUE(message->starts_with("WDDMCoreDump: including module base ")) << *message;
        // A module takes four lines, with the file version in the last. Four left, this one
        // included, is the least for which message + 3 is valid; the step of 3 below and the
        // loop's own then lead to the next block.
        ASSERT_GE(messages.end() - message, 4) << "a module's lines are cut short";
        EXPECT_TRUE((message + 3)->starts_with("  file version ")) << *(message + 3);
        message += 3;
    }
    EXPECT_EQ(threadLines, run.dump.threads.size());
}

TEST_F(FatalPathTest, TwoThreadsPanickingAtOnceLeaveOneWholeDumpOfTheFirst) {
    // Either racer may win, so the scenario is repeated and the winner taken from each run's own
    // output.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        FatalRun run = Run("racing");
        uint32_t first = expectTheEndOfOnePanic(run, "racer");
        EXPECT_GE(run.dump.threads.size(), 3u) << "main thread and both racers";
        EXPECT_TRUE(contains(run.panic.messages, "Panic: racer " + std::to_string(first) + "\r\n"));
        EXPECT_FALSE(contains(run.panic.messages, "Panic Loop.\r\n"));
        // Without this the next attempt would list this attempt's dump beside its own.
        diagtest::removeTree(dumps.dump());
    }
}

TEST(AllocationHelpers, ZeroSizesAndNullNeverPanic) {
    // An allocation of size zero may yield null without having failed, so the helpers must not
    // treat that as out of memory. A Panic here would end the test program itself; free accepts
    // null.
    free(CallocOrPanic(0, 16));
    free(CallocOrPanic(16, 0));
    free(MallocOrPanic(0));
    EXPECT_EQ(StrdupOrPanic(nullptr), nullptr);
    char *copy = StrdupOrPanic("copy");
    EXPECT_STREQ(copy, "copy");
    free(copy);
    int *zeroed = static_cast<int *>(CallocOrPanic(4, sizeof(int)));
    EXPECT_EQ(zeroed[0] | zeroed[1] | zeroed[2] | zeroed[3], 0);
    free(zeroed);
}
