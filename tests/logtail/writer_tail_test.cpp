// The process's log tail as the log writer fills it: the file's lines byte for byte, with or
// without a file, across starts, and whole lines only once it wraps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/umlib/logtail.h"
#include "tests/logtail/story.h"
#include "tests/support/testsupport.h"
#include "tests/support/logfixture.h"

namespace {

std::string tailText() {
    LogTailText tail = LogTail_Snapshot();
    return std::string(tail.text, tail.length);
}

using LogTailTest = LogWriterTest;

TEST_F(LogTailTest, EachLineEntersTheTailWithOrWithoutAFile) {
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a file" : "without a file");
        if (withFile) {
            openLogFile();
        }
        std::string message = std::string("tail check ") + (withFile ? "file" : "none") + "\n";
        LogWriter_Printf("%s", message.c_str());
        std::vector<std::string> lines = testsupport::splitLines(tailText());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(testsupport::logMessages(lines.back()).back(), message);
    }
}

// Text-mode files turn each line feed into CR LF; the tail keeps what the writer handed over.
TEST_F(LogTailTest, WithAFileTheTailEndsWithTheFileByteForByte) {
    openLogFile();
    const char *messages[] = {
        "first\n",      "no line feed, ", "joins the next\n", "tab\there\n", "\n",
        "two\nlines\n", "last\n"};
    for (const char *message : messages) {
        LogWriter_Printf("%s", message);
    }
    std::string file =
        testsupport::withoutCarriageReturns(testsupport::readWholeFile(logWriterState.logPath));
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(tailText().ends_with(file)) << "file:\n"
                                            << file << "tail end:\n"
                                            << tailText().substr(tailText().size() - file.size());
}

TEST_F(LogTailTest, LinesOfAnEarlierStartStayAfterARestart) {
    LogWriter_Printf("before the restart\n");
    LogWriter_Stop();
    LogWriter_Printf("while stopped\n");
    startWriter();
    LogWriter_Printf("after the restart\n");
    std::vector<std::string> messages = testsupport::logMessages(tailText());
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "before the restart\n");
    EXPECT_EQ(messages.back(), "after the restart\n");
}

// The messages of the wrap test: numbered, of lengths that vary, so that lines straddle the end.
std::string wrapMessage(int n) {
    return "wrap " + std::to_string(n) + " " + std::string(n % 97, 'w') + "\n";
}

// Three times the ring's size: what stays is the newest run of whole lines, as many as fit.
TEST_F(LogTailTest, WrappingKeepsTheNewestWholeLinesThatFit) {
    int count = 0;
    for (size_t logged = 0; logged < 3 * kLogTailCapacity; ++count) {
        std::string message = wrapMessage(count);
        LogWriter_Printf("%s", message.c_str());
        logged += message.size();
    }
    std::string tail = tailText();
    std::vector<std::string> lines = testsupport::splitLines(tail);
    std::vector<std::string> messages = testsupport::logMessages(tail);
    ASSERT_FALSE(messages.empty());
    int first = count - static_cast<int>(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i], wrapMessage(first + static_cast<int>(i))) << "line " << i;
    }
    // Each kept line takes one byte more than its text; the line before the first did not fit.
    size_t prefixLength = lines.front().size() - messages.front().size();
    size_t droppedLength = prefixLength + wrapMessage(first - 1).size();
    EXPECT_LE(tail.size() + lines.size(), kLogTailCapacity);
    EXPECT_GT(tail.size() + lines.size() + droppedLength + 1, kLogTailCapacity);
}

}  // namespace
