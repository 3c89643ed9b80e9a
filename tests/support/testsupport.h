// Fixtures shared by the Windows suites: the fixed log directory and child processes.
#pragma once

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

struct _SYSTEMTIME;

// A regular expression for an address as %p prints it: every digit of the build's pointer width.
#if defined(_WIN64) || !defined(_WIN32)
#define PLIX_TEST_ADDRESS "[0-9A-F]{16}"
#else
#define PLIX_TEST_ADDRESS "[0-9A-F]{8}"
#endif

namespace testsupport {

inline constexpr const char *kLogDirectory = "C:\\plixum_log";

// A table's cases print by their name in test listings and failure messages (a test file brings it
// in with a using-declaration)...
template <typename Case>
requires requires(const Case &testCase) { testCase.name; }
void PrintTo(const Case &testCase, std::ostream *stream) { *stream << testCase.name; }

// ...and its parametrised cases are named after it.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

// Creates C:\plixum_log when missing and removes every file in it.
void LogDir_Reset();
// Removes the directory and everything in it.
void LogDir_Remove();
// Names (not paths) of the files in C:\plixum_log, sorted.
std::vector<std::string> LogDir_Files();
// Contents of the only log file, or "" when there is none; fails the test on more than one.
std::string LogDir_ReadOnlyFile();

std::string readWholeFile(const std::string &path);
void writeWholeFile(const std::string &path, const std::string &contents);

// Directory of the running executable, with a trailing backslash.
std::string exeDirectory();

struct ChildResult {
    int exitCode;        // -1 when the child had to be killed by the watchdog
    std::string output;  // everything it wrote to standard output
};
// Runs a program from the executable's directory with the given arguments and waits for it.
ChildResult runChild(const std::string &program, const std::string &arguments,
                     uint32_t timeoutMs = 60000);

// Ends the process with exit code 3 and a message on standard error when it is not disarmed
// (destroyed) within its time: a deadlock fails the test instead of hanging CI.
class Watchdog {
public:
    Watchdog(const char *what, uint32_t timeoutMs);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void *disarmed_;  // manual-reset event
    void *thread_;
};

// Open handles of this process, found by probing the handle table (Wine 8 reports no handle count).
uint32_t countOpenHandles();
// Bytes in busy blocks of every heap of the process (Wine 8 reports no private usage).
uint64_t countLiveHeapBytes();

// Text read from a text-mode file or stream: its CR LF as the LF that the writer handed over.
std::string withoutCarriageReturns(std::string text);

// Splits text into lines after each '\n' (the '\n' stays with its line; "\r\n" from text mode too).
std::vector<std::string> splitLines(const std::string &text);

// The message part of every log line, after "time|process| Thread ID: n |" (CR LF kept); a line
// without that prefix fails the test.
std::vector<std::string> logMessages(const std::string &contents);

// One log line's message after "time|process| Thread ID: n |", and n in *threadId when given;
// "" for a line without that prefix.
std::string logMessageOf(const std::string &line, uint32_t *threadId = nullptr);

// The log line of a message at a local time, formatted the way the writer's lines are specified:
// "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d|%s| Thread ID: %d |%s", up to the message's first NUL. The
// reference the one-pass writer is compared with.
std::string referenceLogLine(const char *processName, const _SYSTEMTIME &time, uint32_t threadId,
                             const std::string &message);

}  // namespace testsupport
