// What the log writer hands to the file, the tail, an attached debugger and the host, byte for
// byte, against the line format of the writer and the host command of the message, over messages
// of every length up to and past the 4095-character cut (the clock held still, so that the stamps
// can be known); and the order of stamps and lines when threads log together.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdarg.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/hostlog.h"
#include "lib/umlib/logtail.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/import_hook.h"
#include "tests/support/testsupport.h"
#include "tests/support/logfixture.h"

namespace {

// 2026-03-29 01:02:03.045 UTC, a daylight-saving day in much of the world.
FILETIME stillFileTime() {
    SYSTEMTIME still = {2026, 3, 0, 29, 1, 2, 3, 45};
    FILETIME file;
    SystemTimeToFileTime(&still, &file);
    return file;
}

void WINAPI stillSystemTime(FILETIME *now) { *now = stillFileTime(); }

void WINAPI stillLocalTime(SYSTEMTIME *now) {
    FILETIME universal = stillFileTime(), local;
    FileTimeToLocalFileTime(&universal, &local);
    FileTimeToSystemTime(&local, now);
}

std::vector<std::string> debuggerTexts;

BOOL WINAPI debuggerAttached() { return TRUE; }
void WINAPI recordDebugString(const char *text) { debuggerTexts.push_back(text); }

// The platform calls of the writer in this program, pointed at the still clock and a debugger
// that records what it is given.
void hookPlatform(bool install) {
    HMODULE program = GetModuleHandleA(nullptr);
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const struct {
        const char *name;
        void *replacement;
    } hooks[] = {
        {"GetSystemTimePreciseAsFileTime", reinterpret_cast<void *>(stillSystemTime)},
        {"GetLocalTime", reinterpret_cast<void *>(stillLocalTime)},
        {"IsDebuggerPresent", reinterpret_cast<void *>(debuggerAttached)},
        {"OutputDebugStringA", reinterpret_cast<void *>(recordDebugString)},
    };
    for (const auto &hook : hooks) {
        void *target = install ? hook.replacement
                               : reinterpret_cast<void *>(GetProcAddress(kernel32, hook.name));
        ImportHook_Replace(program, "kernel32.dll", hook.name, target);
    }
}

void writeV(const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogWriter_WriteV(format, args);
    va_end(args);
}

std::string crtMessage(const char *format, const std::string &argument) {
    std::string message(kLogMessageSize, '\0');
    Crt_Format(message.data(), message.size(), format, argument.c_str(), 42);
    return message.substr(0, message.find('\0'));
}

std::string referenceLine(const std::string &message) {
    SYSTEMTIME now;
    stillLocalTime(&now);
    return testsupport::referenceLogLine(logWriterState.processName, now, GetCurrentThreadId(),
                                         message);
}

// The host's command for a message, as the host log formats it.
std::string referenceCommand(const std::string &message) {
    HostSim_Reset();
    HostLog_Printf("%d: %s", static_cast<int>(GetCurrentThreadId()), message.c_str());
    std::vector<std::string> commands = HostSim_Commands();
    return commands.empty() ? "<none>" : commands.back();
}

std::string textMode(const std::string &text) {
    std::string translated;
    for (char c : text) {
        if (c == '\n') {
            translated += '\r';
        }
        translated += c;
    }
    return translated;
}

class WriterBytesTest : public LogWriterTest {
protected:
    void SetUp() override {
        LogWriterTest::SetUp();
        HostSimPort_Install();
        logWriterState.hostForwarding = true;
        hookPlatform(true);
    }
    void TearDown() override {
        hookPlatform(false);
        HostSimPort_Uninstall();
        LogWriterTest::TearDown();
    }
};

}  // namespace

TEST_F(WriterBytesTest, FileTailDebuggerAndHostGetTheLinesOfTheWriterFormat) {
    const struct {
        const char *format;  // takes the argument, then the int 42
        std::string argument;
    } cases[] = {
        {"%s", "Hello\n"},
        {"%s", ""},
        {"%s %d\n", "no newline before this"},
        {"%s", "two\nlines\n"},
        {"%s|%d", "ends without a newline"},
        {"%s", std::string(4094, 'a') + "\n"},
        {"%s", std::string(4095, 'b')},
        {"%s", std::string(4096, 'c') + "\n"},
        {"<%s>%d\n", std::string(6000, 'd')},
        {"%s%%%5d\n", "percent and width "},
    };
    openLogFile();
    std::string expectedFile;
    for (const auto &c : cases) {
        std::string message = crtMessage(c.format, c.argument);
        std::string line = referenceLine(message);
        std::string command = referenceCommand(message);
        HostSim_Reset();
        debuggerTexts.clear();
        writeV(c.format, c.argument.c_str(), 42);
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_EQ(debuggerTexts, std::vector<std::string>{line});
        LogTailText tail = LogTail_Snapshot();
        std::string tailText(tail.text, tail.length);
        ASSERT_GE(tailText.size(), line.size());
        EXPECT_EQ(tailText.substr(tailText.size() - line.size()), line);
        EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{command});
        expectedFile += textMode(line);
    }
    LogWriter_Stop();
    EXPECT_EQ(testsupport::readWholeFile(pathOf(currentFileName())), expectedFile);
    startWriter();
}

// A "%c" of 0 ends the message for every reader, as the line format's "%s" did: the tail's lines
// are separated by NULs, so one inside a line would split it.
TEST_F(LogWriterTest, AMessageEndsAtAnEmbeddedNulInTheFileAndTheTail) {
    openLogFile();
    LogWriter_Printf("before%cafter\n", 0);
    LogTailText tail = LogTail_Snapshot();
    std::string tailText(tail.text, tail.length);
    EXPECT_EQ(tailText.find('\0'), std::string::npos);
    EXPECT_TRUE(tailText.ends_with("|before")) << tailText.substr(tailText.size() - 40);
    LogWriter_Stop();
    EXPECT_TRUE(testsupport::readWholeFile(pathOf(currentFileName())).ends_with("|before"));
    startWriter();
}

// A flushed line goes to the file's handle past the stream: lines that an unflushed setting left
// in the stream's buffer must reach the file before it, and a line of several line feeds goes
// through the stream, both in order and translated as the stream translates.
TEST_F(LogWriterTest, FlushedLinesFollowTheLinesStillInTheStreamBuffer) {
    openLogFile(false, true);
    LogWriter_Printf("buffered one\n");
    LogWriter_Printf("buffered two\n");
    openLogFile(false, false);
    LogWriter_Printf("flushed\n");
    LogWriter_Printf("two\nlines\n");
    LogWriter_Printf("flushed again\n");
    LogWriter_Stop();
    std::vector<std::string> texts;
    for (const std::string &line :
         testsupport::splitLines(testsupport::readWholeFile(pathOf(currentFileName())))) {
        std::string message = testsupport::logMessageOf(line, nullptr);
        texts.push_back(message.empty() ? line : message);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"buffered one\r\n", "buffered two\r\n", "flushed\r\n",
                                        "two\r\n", "lines\r\n", "flushed again\r\n"}));
    startWriter();
}

// Stamps are taken in the order of the lines, and each thread's lines keep its order, whatever the
// threads do meanwhile. The real clock: it moves on between lines but never back here.
TEST_F(LogWriterTest, StampsFollowTheFileOrderAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 300;
    openLogFile();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread] {
            for (int index = 0; index < kLinesEach; ++index) {
                LogWriter_Printf("thread %d line %d\n", thread, index);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines =
        testsupport::splitLines(testsupport::readWholeFile(pathOf(currentFileName())));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    std::map<int, int> nextLine;
    for (size_t at = 0; at < lines.size(); ++at) {
        if (at > 0) {
            // Stamps of a fixed width compare as text.
            EXPECT_LE(lines[at - 1].substr(0, 24), lines[at].substr(0, 24)) << at;
        }
        int thread = -1, index = -1;
        std::string message = testsupport::logMessages(lines[at]).at(0);
        ASSERT_EQ(sscanf(message.c_str(), "thread %d line %d", &thread, &index), 2) << message;
        EXPECT_EQ(index, nextLine[thread]++) << message;
    }
}
