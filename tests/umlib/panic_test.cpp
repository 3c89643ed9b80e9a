#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/umlib/panic.h"
#include "lib/umlib/version.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_ReadOnlyFile;
using testsupport::RunChild;

namespace {

struct PanicRun {
    int exitCode;
    std::string output;
    std::vector<std::string> messages;  // the message part of every log line
};

PanicRun RunPanicChild(const char *scenario) {
    testsupport::LogDir_Reset();
    testsupport::ChildResult child = RunChild("panic_child.exe", scenario);
    PanicRun run{child.exitCode, child.output, testsupport::LogMessages(LogDir_ReadOnlyFile())};
    testsupport::LogDir_Reset();
    return run;
}

// Standard output is a text-mode stream: each line feed arrives as CR LF.
std::string TextMode(std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, "\r");
    }
    return text;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST(Panic, FirstPanicLogsTextBannerBacktraceThenDumpAndExitsWith1) {
    PanicRun run = RunPanicChild("first");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, TextMode("Panic: first 1\n"));
    ASSERT_GE(run.messages.size(), 3u);
    EXPECT_EQ(run.messages[0], "Panic: first 1\r\n");
    EXPECT_EQ(run.messages[1], std::string("Panic: QUIL WDDM Usermode Driver. Version ") +
                                   PLIX_VERSION_STRING + ". Build " + PLIX_BUILD_STRING + ".\r\n");
    size_t index = 2;
    while (index < run.messages.size() && !StartsWith(run.messages[index], "Backtrace[")) {
        ++index;  // the symbol handler's set-up lines, if any
    }
    ASSERT_LT(index, run.messages.size()) << "no backtrace line";
    while (index < run.messages.size() && StartsWith(run.messages[index], "Backtrace[")) {
        ++index;
    }
    ASSERT_LT(index, run.messages.size());
    EXPECT_EQ(run.messages[index], "CoreDump_CoreDump: faking exception to get context\r\n");
}

TEST(Panic, BeforeStartOnlyStandardOutputReceivesTheText) {
    PanicRun run = RunPanicChild("before-start");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, TextMode("Panic: first 1\n"));
    EXPECT_TRUE(run.messages.empty());
}

TEST(Panic, TextIsCutTo4095Characters) {
    PanicRun run = RunPanicChild("long");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Panic: " + std::string(4088, 'L'));
    ASSERT_FALSE(run.messages.empty());
    // The text has no line feed, so the banner's line follows it on the same line.
    const std::string text = "Panic: " + std::string(4088, 'L');
    EXPECT_EQ(run.messages[0].substr(0, text.size() + 1), text + "2");
}

TEST(Panic, NestedPanicLogsPanicLoopAndItsOwnText) {
    PanicRun run = RunPanicChild("nested");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, TextMode("Panic: inner panic\n"));
    ASSERT_GE(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[run.messages.size() - 2], "Panic Loop.\r\n");
    EXPECT_EQ(run.messages.back(), "Panic: inner panic\r\n");
    EXPECT_EQ(run.messages[0], "Panic: outer\r\n");
}

TEST(Panic, ThirdPanicExitsAtOnceWritingNothing) {
    PanicRun run = RunPanicChild("third");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "");
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), "CoreDump_CoreDump: faking exception to get context\r\n");
}

TEST(Panic, VerifyNamesTheSourceFileRelativeToTheRepository) {
    PanicRun run = RunPanicChild("verify");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(StartsWith(run.output, "Panic: VERIFY tests/umlib/panic_child.cpp:")) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - 3), " \r\n");
}

TEST(Panic, OutOfMemoryText) {
    PanicRun run = RunPanicChild("oom");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, TextMode("Panic: Unrecoverable memory allocation failure\n"));
}

TEST(AllocationHelpers, ZeroSizesAndNullNeverPanic) {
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
