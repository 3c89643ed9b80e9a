#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <regex>
#include <string>

#include "lib/lock/lock.h"
#include "lib/rpc/portcall.h"
#include "tests/support/import_hook.h"
#include "tests/support/logfixture.h"

using testsupport::LogDir_Files;
using testsupport::readWholeFile;

namespace {

using VsnprintfFunction = int (*)(char *, size_t, const char *, va_list);
// The runtime's own function, kept both for forwarding the other formats and for undoing the hook.
VsnprintfFunction realVsnprintf;

// Windows' msvcrt stops at a conversion it cannot make (a wide character with no place in the code
// page) and returns -1 with the buffer unterminated; Wine's terminates it. While installed, this
// program's _vsnprintf does what Windows' does for one format.
constexpr const char *kUnconvertible = "before %s after";

int vsnprintfAsOnWindows(char *buffer, size_t count, const char *format, va_list args) {
    // Only this one format is treated specially; the writer's other formatting, such as the line
    // prefix, must go on working while the hook is in.
    if (strcmp(format, kUnconvertible) != 0) {
        return realVsnprintf(buffer, count, format, args);
    }
    // Copies the 7 characters of "before " without a NUL, or fewer if the buffer is smaller. With
    // count 32, bytes 7 to 31 keep whatever they held.
    memcpy(buffer, "before ", std::min<size_t>(count, 7));
    return -1;
}

struct ConversionFailsAsOnWindows {
    ConversionFailsAsOnWindows() {
        realVsnprintf = reinterpret_cast<VsnprintfFunction>(
            GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_vsnprintf"));
        ImportHook_Replace(GetModuleHandleA(nullptr), "msvcrt.dll", "_vsnprintf",
                           reinterpret_cast<void *>(vsnprintfAsOnWindows));
    }
    ~ConversionFailsAsOnWindows() {
        ImportHook_Replace(GetModuleHandleA(nullptr), "msvcrt.dll", "_vsnprintf",
                           reinterpret_cast<void *>(realVsnprintf));
    }
};

// Leaves non-zero bytes where the next calls' stack frames will be.
__attribute__((noinline)) void dirtyTheStack() {
    volatile char dirt[16384];
    for (size_t i = 0; i < sizeof dirt; ++i) {
        dirt[i] = 'G';
    }
}

}  // namespace

// Crt_Format must end the text where the runtime stopped and never touch a byte beyond the given
// size. A text that just fits, 3 characters in 4 bytes, returns 3; the same text in 3 bytes loses
// its last character to the NUL and returns -1.
TEST(CrtFormat, NulFollowsWhatTheRuntimeWrote) {
    ConversionFailsAsOnWindows windows;
    struct Case {
        const char *name;
        size_t size;
        const char *format;
        int32_t result;
        const char *text;
    } cases[] = {
        {"fits", 16, "a%sc", 3, "abc"},
        {"fills all but the NUL", 4, "a%sc", 3, "abc"},
        {"cut", 3, "a%sc", -1, "ab"},
        {"stops at a conversion", 32, kUnconvertible, -1, "before "},
    };
    constexpr size_t kGuard = 8;
    for (const Case &c : cases) {
        // The whole buffer starts as 'G', so a missing NUL shows up as trailing G characters in
        // the text comparison, and a write past the size as a changed guard.
        std::string buffer(c.size + kGuard, 'G');
        EXPECT_EQ(Crt_Format(buffer.data(), c.size, c.format, "b"), c.result) << c.name;
        EXPECT_STREQ(buffer.c_str(), c.text) << c.name;
        EXPECT_EQ(buffer.substr(c.size), std::string(kGuard, 'G')) << c.name;
    }
}

TEST_F(LogWriterTest, MessageStoppedByAConversionEndsWhereTheRuntimeStopped) {
    ConversionFailsAsOnWindows windows;
    openLogFile();
    dirtyTheStack();
    LogWriter_Printf(kUnconvertible, "x");
    std::string contents = readWholeFile(pathOf(currentFileName()));
    EXPECT_EQ(messagesIn(contents), std::vector<std::string>{"before "}) << contents;
}

// The suffix goes only when it is the last four characters, in either case of letters. A forward
// slash stays in the name, and a file called just ".exe" leaves an empty name rather than a null
// one.
TEST(LogLine, ProcessNameDropsOnlyAFinalExeAndSplitsOnlyAtBackslashes) {
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"C:\\games\\GAME.EXE", "GAME"},
        {"C:\\bin\\tool.exe.bak", "tool.exe.bak"},
        {"C:\\bin\\app.com", "app.com"},
        {"C:\\x\\dir/sub/app.exe", "dir/sub/app"},
        {"app.Exe", "app"},
        {"", ""},
        {"C:\\bin\\exe", "exe"},
        {"C:\\bin\\.exe", ""},
    };
    for (const Case &c : cases) {
        char *name = LogWriter_ProcessNameFromPath(c.path);
        EXPECT_STREQ(name, c.name) << c.path;
        // The name comes back as a heap copy that belongs to the caller.
        free(name);
    }
}

// The fixture has started the writer but sent no record, so the message must be dropped without
// creating a file.
TEST_F(LogWriterTest, NothingBeforeASettingsRecordOpensAFile) {
    LogWriter_Printf("no file yet\n");
    EXPECT_TRUE(LogDir_Files().empty());
    EXPECT_FALSE(LogSettings_RLogFilter(0));
}

TEST_F(LogWriterTest, LineEndsWhereTheMessageEnds) {
    openLogFile();
    LogWriter_Printf("first");
    LogWriter_Printf("second\n");
    std::string contents = readWholeFile(pathOf(currentFileName()));
    ASSERT_EQ(testsupport::splitLines(contents).size(), 1u);
    EXPECT_NE(contents.find("|first20"), std::string::npos) << contents;
    EXPECT_EQ(contents.substr(contents.size() - 8), "second\r\n");
}

TEST_F(LogWriterTest, MessageIsCutTo4095Characters) {
    openLogFile();
    std::string message(5000, 'x');
    LogWriter_Printf("%s", message.c_str());
    std::vector<std::string> messages = messagesIn(readWholeFile(pathOf(currentFileName())));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string(4095, 'x'));
}

TEST_F(LogWriterTest, CountsCharactersBeforeTextModeTranslation) {
    openLogFile();
    uint64_t before = logWriterState.bytesWritten;
    LogWriter_Printf("Hello\n");
    uint64_t added = logWriterState.bytesWritten - before;
    std::string contents = readWholeFile(pathOf(currentFileName()));
    EXPECT_EQ(added + 1, contents.size());  // the one line feed reached the disk as CR LF
}

TEST_F(LogWriterTest, SecondOpeningRecordKeepsTheOpenFile) {
    openLogFile();
    FILE *first = logWriterState.logFile;
    openLogFile();
    EXPECT_EQ(logWriterState.logFile, first);
    EXPECT_EQ(LogDir_Files().size(), 1u);
}

TEST_F(LogWriterTest, FileNameHasLogNameStampAndSequence) {
    openLogFile();
    char expected[128];
    snprintf(expected, sizeof expected, "plixum_glhelper_%d-0.log",
             static_cast<int>(logWriterState.startStamp));
    EXPECT_EQ(currentFileName(), expected);
}

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

// Stop deletes the file it closes when nothing is in it, in a later run too, and keeps it for one
// character.
struct StopCase {
    const char *name;
    bool earlierRun;          // a run that wrote a line and stopped before this one
    const char *lastMessage;  // what this run writes before its stop
};

class LogWriterStopTest : public LogWriterTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LogWriterStopTest, KeepsTheFileItClosesOnlyWithSomethingInIt) {
    const StopCase &testCase = GetParam();
    std::vector<std::string> kept;
    if (testCase.earlierRun) {
        openLogFile();
        LogWriter_Printf("first run\n");
        kept.push_back(currentFileName());
        LogWriter_Stop();
        startWriterWithoutHost();
    }
    openLogFile();
    bool writes = *testCase.lastMessage != '\0';
    if (writes) {
        LogWriter_Printf("%s", testCase.lastMessage);
    }
    std::string last = currentFileName();
    ASSERT_EQ(LogDir_Files().size(), kept.size() + 1);
    LogWriter_Stop();
    if (writes) {
        kept.push_back(last);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(LogDir_Files(), kept);
}

INSTANTIATE_TEST_SUITE_P(FileAtStop, LogWriterStopTest,
                         ::testing::Values(StopCase{"NothingInIt", false, ""},
                                           StopCase{"OneCharacter", false, "x"},
                                           StopCase{"NothingInItInALaterRun", true, ""}),
                         testsupport::CaseName());

// Without a flush per message a line stays in the stream's buffer until a flushed message or the
// stop takes it to the disk.
struct NoFlushCase {
    const char *name;
    void (*release)();  // what takes the buffered line to the disk
    std::vector<std::string> messages;
};

class LogWriterNoFlushTest : public LogWriterTest,
                             public ::testing::WithParamInterface<NoFlushCase> {};

TEST_P(LogWriterNoFlushTest, LeavesLinesBufferedUntilReleased) {
    openLogFile(false, true);
    LogWriter_Printf("buffered\n");
    std::string path = pathOf(currentFileName());
    EXPECT_EQ(readWholeFile(path), "");
    GetParam().release();
    EXPECT_EQ(messagesIn(readWholeFile(path)), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    NoFlush, LogWriterNoFlushTest,
    ::testing::Values(NoFlushCase{"UntilAFlushedMessage",
                                  [] {
                                      LogSettingsBuilder().apply();  // flushes again
                                      LogWriter_Printf("flushed\n");
                                  },
                                  {"buffered\r\n", "flushed\r\n"}},
                      NoFlushCase{"UntilTheStop", LogWriter_Stop, {"buffered\r\n"}}),
    testsupport::CaseName());

TEST_F(LogWriterTest, SizeCapClosesTheFileWithTheLineThatReachesIt) {
    openLogFile();
    std::string path = pathOf(currentFileName());
    // The first line (about 70 characters) stays below the cap, the second one reaches it.
    logWriterState.bytesWritten = kLogSizeCap - 100;
    LogWriter_Printf("below the cap\n");
    ASSERT_NE(logWriterState.logFile, nullptr);
    LogWriter_Printf("reaches the cap .......................................\n");
    EXPECT_EQ(logWriterState.logFile, nullptr);
    LogWriter_Printf("after the cap\n");
    std::vector<std::string> messages = messagesIn(readWholeFile(path));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "reaches the cap .......................................\r\n");
}

TEST_F(LogWriterTest, ClearingRotationBringsBackTheCapAgainstTheTotal) {
    openLogFile(true);
    logWriterState.bytesWritten = kLogSizeCap + 5;
    logWriterState.rotations = 100;  // keep the rotation quiet
    LogWriter_Printf("rotation on: no cap\n");
    ASSERT_NE(logWriterState.logFile, nullptr);
    LogSettings noRotation = {};
    LogSettings_Apply(&noRotation);
    LogWriter_Printf("rotation off: closes\n");
    EXPECT_EQ(logWriterState.logFile, nullptr);
}

TEST_F(LogWriterTest, RotationOpensTheNextSequenceEvery2To28AndClosesThePrevious) {
    openLogFile(true);
    std::string first = currentFileName();
    logWriterState.bytesWritten = (1ull << kLogRotationShift) - 10;
    LogWriter_Printf("crosses the first boundary\n");
    std::string second = currentFileName();
    EXPECT_EQ(logWriterState.fileSequence, 1u);
    EXPECT_EQ(second.substr(second.size() - 6), "-1.log");
    LogWriter_Printf("in the second file\n");
    logWriterState.bytesWritten = (2ull << kLogRotationShift) - 10;
    LogWriter_Printf("crosses the second boundary\n");
    std::string third = currentFileName();
    EXPECT_EQ(third.substr(third.size() - 6), "-2.log");

    EXPECT_EQ(messagesIn(readWholeFile(pathOf(first))),
              std::vector<std::string>{"crosses the first boundary\r\n"});
    // The replaced file was closed: another writer may open it now.
    HANDLE handle = CreateFileA(pathOf(first).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
}

// The names skipped because they were taken move the sequence, not the rotation's count.
TEST_F(LogWriterTest, NamesAlreadyTakenDoNotDelayTheNextRotation) {
    openLogFile(true);
    std::string first = currentFileName();
    std::string stem = first.substr(0, first.size() - std::string("0.log").size());
    for (int taken = 1; taken <= 3; ++taken) {
        testsupport::writeWholeFile(pathOf(stem + std::to_string(taken) + ".log"), "placed\n");
    }
    logWriterState.bytesWritten = (1ull << kLogRotationShift) - 10;
    LogWriter_Printf("crosses the first boundary\n");
    EXPECT_EQ(currentFileName(), stem + "4.log");
    logWriterState.bytesWritten = (2ull << kLogRotationShift) - 10;
    LogWriter_Printf("crosses the second boundary\n");
    EXPECT_EQ(currentFileName(), stem + "5.log");
    for (int taken = 1; taken <= 3; ++taken) {
        EXPECT_EQ(readWholeFile(pathOf(stem + std::to_string(taken) + ".log")), "placed\n");
    }
}

TEST_F(LogWriterTest, OpenFileIsClosedToOtherWritersAndOpenToReaders) {
    openLogFile();
    std::string path = pathOf(currentFileName());
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
}

TEST_F(LogWriterTest, FileCapAdoptsThe512thAndRefusesThe513th) {
    for (int i = 0; i < 511; ++i) {
        testsupport::writeWholeFile(pathOf("plixum_old_" + std::to_string(i) + ".log"), "");
    }
    openLogFile();
    EXPECT_NE(logWriterState.logFile, nullptr);
    EXPECT_EQ(LogDir_Files().size(), 512u);
    LogWriter_Stop();  // deletes the empty 512th
    testsupport::writeWholeFile(pathOf("plixum_old_511.log"), "");
    startWriter();
    openLogFile();
    EXPECT_EQ(logWriterState.logFile, nullptr);
    EXPECT_EQ(LogDir_Files().size(), 512u);
}

TEST_F(LogWriterTest, MissingDirectoryMeansNoFileAndNoFailure) {
    testsupport::LogDir_Remove();
    openLogFile();
    EXPECT_EQ(logWriterState.logFile, nullptr);
    LogWriter_Printf("goes nowhere\n");
    CreateDirectoryA(testsupport::kLogDirectory, nullptr);
}

TEST_F(LogWriterTest, WriteErrorDropsTheFileAndALaterRecordNeverEmptiesIt) {
    openLogFile();
    LogWriter_Printf("kept line\n");
    std::string firstPath = pathOf(currentFileName());
    // A stream that cannot be written stands in for a failing disk.
    fclose(logWriterState.logFile);
    logWriterState.logFile = fopen(firstPath.c_str(), "rb");
    LogWriter_Printf("fails\n");
    EXPECT_EQ(logWriterState.logFile, nullptr);
    LogWriter_Printf("no file\n");

    openLogFile();
    ASSERT_NE(logWriterState.logFile, nullptr);
    EXPECT_NE(pathOf(currentFileName()), firstPath);
    LogWriter_Printf("new file\n");
    EXPECT_EQ(messagesIn(readWholeFile(firstPath)), std::vector<std::string>{"kept line\r\n"});
}

TEST_F(LogWriterTest, RestartKeepsCountsAndNeverReusesAName) {
    openLogFile();
    LogWriter_Printf("run one\n");
    std::string firstName = currentFileName();
    uint64_t written = logWriterState.bytesWritten;
    LogWriter_Stop();
    // A settings record after stop opens nothing.
    openLogFile();
    EXPECT_EQ(logWriterState.logFile, nullptr);
    startWriter();
    EXPECT_EQ(logWriterState.bytesWritten, written);
    openLogFile();
    LogWriter_Printf("run two\n");
    EXPECT_NE(currentFileName(), firstName);
    EXPECT_EQ(messagesIn(readWholeFile(pathOf(firstName))),
              std::vector<std::string>{"run one\r\n"});
}

TEST_F(LogWriterTest, SecondStartReplacesTheLockWithoutLeavingTheOldOneRegistered) {
    startWriter();
    const LockRegistry &registry = ULock_State()->registry;
    ASSERT_NE(registry.head, nullptr);
    EXPECT_EQ(registry.head->next, registry.head) << "exactly one live lock";
}

// A log call that raced the stop still finds a lock and a name.
TEST_F(LogWriterTest, StopKeepsTheLockLeavesAnEmptyNameAndASecondStopReleasesNothingTwice) {
    ExclLock *lock = logWriterState.logLock;
    LogWriter_Stop();
    EXPECT_EQ(logWriterState.logLock, lock);
    EXPECT_STREQ(logWriterState.processName, "");
    LogWriter_Stop();
    EXPECT_STREQ(logWriterState.processName, "");
}

TEST_F(LogWriterTest, LockIsRecursiveForAWriterEnteredAgain) {
    openLogFile();
    ULock_EnterExclLock(logWriterState.logLock);
    LogWriter_Printf("inside the lock\n");
    ULock_ExitExclLock(logWriterState.logLock);
    EXPECT_EQ(messagesIn(readWholeFile(pathOf(currentFileName()))),
              std::vector<std::string>{"inside the lock\r\n"});
}

// No host simulator in this process: the port instruction faults as under a hypervisor that
// refuses port calls from user mode. The first file after the fault gets one line about it.
TEST_F(LogWriterTest, FaultingForwardTurnsForwardingOffKeepsTheLinesAndNotesTheFaultOnce) {
    startWriter();  // decides again: the fixture turned forwarding off
    EXPECT_TRUE(logWriterState.hostForwarding) << "a process on an x86-64 machine forwards";
    LogWriter_Printf("before any file\n");
    EXPECT_FALSE(logWriterState.hostForwarding);
    openLogFile();
    LogWriter_Printf("first\n");
    LogWriter_Printf("second\n");
    std::vector<std::string> messages = messagesIn(readWholeFile(pathOf(currentFileName())));
    ASSERT_EQ(messages.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        messages[0], match,
        std::regex("Host log forwarding off: exception 0xC0000096 at (" PLIX_TEST_ADDRESS ")\r\n")))
        << messages[0];
    uint64_t address = std::stoull(match[1], nullptr, 16);
    uint64_t routine = reinterpret_cast<uint64_t>(&HostPortCall_Word);
    EXPECT_TRUE(address >= routine && address < routine + 64) << "not the port instruction";
    EXPECT_EQ(messages[1], "first\r\n");
    EXPECT_EQ(messages[2], "second\r\n");
}

namespace {

// IsWow64Process2 as another machine answers it: the test program's GetProcAddress import hands
// out this stand-in, or nothing, while a MachineAnswer is installed.
struct MachineAnswer {
    bool present;   // GetProcAddress finds IsWow64Process2
    BOOL succeeds;  // what the call returns
    USHORT nativeMachine;
};

MachineAnswer machineAnswer;
using GetProcAddressFunction = FARPROC(WINAPI *)(HMODULE, LPCSTR);
GetProcAddressFunction realGetProcAddress;

// What the system answers for this build: a 32-bit process runs under WoW64 as x86; a 64-bit one
// is no WoW64 process (IMAGE_FILE_MACHINE_UNKNOWN), also when emulated on ARM64.
constexpr USHORT kThisProcessMachine = sizeof(void *) == 4 ? IMAGE_FILE_MACHINE_I386 : 0;

BOOL WINAPI isWow64Process2AsAnswered(HANDLE, USHORT *processMachine, USHORT *nativeMachine) {
    *processMachine = kThisProcessMachine;
    *nativeMachine = machineAnswer.nativeMachine;
    return machineAnswer.succeeds;
}

FARPROC WINAPI getProcAddressAsAnswered(HMODULE module, LPCSTR name) {
    if (HIWORD(name) != 0 && strcmp(name, "IsWow64Process2") == 0) {
        return machineAnswer.present ? reinterpret_cast<FARPROC>(isWow64Process2AsAnswered)
                                     : nullptr;
    }
    return realGetProcAddress(module, name);
}

struct MachineAnswered {
    explicit MachineAnswered(const MachineAnswer &answer) {
        machineAnswer = answer;
        realGetProcAddress = reinterpret_cast<GetProcAddressFunction>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProcAddress"));
        ImportHook_Replace(GetModuleHandleA(nullptr), "kernel32.dll", "GetProcAddress",
                           reinterpret_cast<void *>(getProcAddressAsAnswered));
    }
    ~MachineAnswered() {
        ImportHook_Replace(GetModuleHandleA(nullptr), "kernel32.dll", "GetProcAddress",
                           reinterpret_cast<void *>(realGetProcAddress));
    }
};

// The system's own answer here: under Wine's WoW64 on this x86-64 machine a 32-bit process is x86
// (332) on x86-64 (0x8664), and a 64-bit one is no WoW64 process.
TEST(HostForwardingRule, ThisMachineIsX8664AndTheProcessOfThisBuildForwards) {
    using IsWow64Process2Function = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);
    auto isWow64Process2 = reinterpret_cast<IsWow64Process2Function>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process2"));
    ASSERT_NE(isWow64Process2, nullptr);
    USHORT processMachine = 0xFFFF, nativeMachine = 0xFFFF;
    ASSERT_TRUE(isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine));
    EXPECT_EQ(processMachine, kThisProcessMachine);
    EXPECT_EQ(nativeMachine, IMAGE_FILE_MACHINE_AMD64);
    logWriterState.hostForwarding = false;
    startWriter();
    EXPECT_TRUE(logWriterState.hostForwarding);
    LogWriter_Stop();
}

// Forwarding is off only for an x86 process on an ARM64 machine; without the function it is on,
// and a failing call leaves the earlier decision.
TEST(HostForwardingRule, OffOnlyForX86OnArm64) {
    constexpr bool kX86 = sizeof(void *) == 4;
    const struct {
        const char *name;
        MachineAnswer answer;
        bool before;
        bool after;
    } cases[] = {
        {"on ARM64", {true, TRUE, IMAGE_FILE_MACHINE_ARM64}, true, !kX86},
        {"on x86-64", {true, TRUE, IMAGE_FILE_MACHINE_AMD64}, false, true},
        {"function missing", {false, TRUE, IMAGE_FILE_MACHINE_ARM64}, false, true},
        {"call failing, was off", {true, FALSE, IMAGE_FILE_MACHINE_AMD64}, false, false},
        {"call failing, was on", {true, FALSE, IMAGE_FILE_MACHINE_ARM64}, true, true},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        MachineAnswered answered(testCase.answer);
        logWriterState.hostForwarding = testCase.before;
        startWriter();
        EXPECT_EQ(logWriterState.hostForwarding, testCase.after);
        LogWriter_Stop();
    }
}

}  // namespace
