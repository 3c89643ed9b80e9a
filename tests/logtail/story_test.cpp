// The crash's story read from outside the process that told it: the minidump's comment and log
// streams after a panic, through a reader of the format that shares nothing with the writer, and
// the live mirror as a debugger of the child receives it.
#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "lib/umlib/version.h"
#include "tests/support/diagfixture.h"
#include "tests/logtail/story.h"
#include "tests/support/dump_reader.h"
#include "tests/support/testsupport.h"

namespace {

constexpr const char *kBanner = "Panic: QUIL WDDM Usermode Driver. Version " PLIX_VERSION_STRING
                                ". Build " PLIX_BUILD_STRING ".\n";
constexpr const char *kLastLineBeforeTheDump =
    "CoreDump_CoreDump: faking exception to get context\n";

// The streams of a minidump by type, from the header and directory that the format documents;
// every record and stream is checked to lie inside the file.
std::map<uint32_t, std::string> readStreams(const std::string &bytes) {
    std::map<uint32_t, std::string> streams;
    DumpView dump(bytes);
    const auto *header = dump.at<MINIDUMP_HEADER>(0);
    if (header == nullptr) {
        ADD_FAILURE() << "a dump of " << bytes.size() << " bytes has no header";
        return streams;
    }
    EXPECT_EQ(header->Signature, static_cast<ULONG32>(MINIDUMP_SIGNATURE));
    if (!dump.holds(header->StreamDirectoryRva,
                    uint64_t{header->NumberOfStreams} * sizeof(MINIDUMP_DIRECTORY))) {
        ADD_FAILURE() << "the stream directory ends past the file";
        return streams;
    }
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const auto &entry = *dump.at<MINIDUMP_DIRECTORY>(header->StreamDirectoryRva +
                                                         uint64_t{i} * sizeof(MINIDUMP_DIRECTORY));
        if (!dump.holds(entry.Location)) {
            ADD_FAILURE() << "stream " << i << " of type " << entry.StreamType
                          << " ends past the file";
            continue;
        }
        if (entry.StreamType != UnusedStream) {
            EXPECT_EQ(streams.count(entry.StreamType), 0u)
                << "two streams of type " << entry.StreamType;
            streams[entry.StreamType] = bytes.substr(entry.Location.Rva, entry.Location.DataSize);
        }
    }
    return streams;
}

// The positions of the wanted messages among all, in order; fails when one is missing.
std::vector<size_t> findInOrder(const std::vector<std::string> &messages,
                                const std::vector<std::string> &wanted) {
    std::vector<size_t> positions;
    size_t next = 0;
    for (const std::string &message : wanted) {
        while (next < messages.size() && messages[next] != message) {
            ++next;
        }
        if (next == messages.size()) {
            ADD_FAILURE() << "missing, or out of order: " << message;
            break;
        }
        positions.push_back(next++);
    }
    return positions;
}

std::vector<std::string> driverMessages() {
    std::vector<std::string> messages;
    for (int n = 1; n <= story::kDriverLines; ++n) {
        messages.push_back(story::driverMessage(n));
    }
    return messages;
}

// Each case runs the child over a clean log directory, with its dumps going to a private TMP.
class StoryTest : public testing::Test {
protected:
    void SetUp() override { testsupport::LogDir_Reset(); }
    void TearDown() override { testsupport::LogDir_Reset(); }

    std::map<uint32_t, std::string> panicStreams(const std::string &scenario) {
        testsupport::ChildResult child = testsupport::runChild("logtail_test_child.exe", scenario);
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(testsupport::withoutCarriageReturns(child.output), story::panicText());
        return readStreams(diagtest::readFileW(dumps.file(L"PLIX.dmp")));
    }

    diagtest::DumpDirectory dumps;
};

TEST_F(StoryTest, PanicWithoutAFileLeavesTheTextAndTheLinesBeforeItInTheDump) {
    std::map<uint32_t, std::string> streams = panicStreams("panic");
    ASSERT_EQ(streams.count(CommentStreamA), 1u);
    EXPECT_EQ(streams[CommentStreamA], story::panicText() + kBanner + std::string(1, '\0'));
    ASSERT_EQ(streams.count(PLIXGLHELPER_DUMP_LOG_STREAM), 1u);
    const std::string &tail = streams[PLIXGLHELPER_DUMP_LOG_STREAM];
    EXPECT_EQ(tail.find('\0'), std::string::npos);

    // Lines 1 to 3 come from a start of the library before the one that panicked.
    std::vector<std::string> wanted = driverMessages();
    wanted.push_back(story::panicText());
    wanted.push_back(kBanner);
    std::vector<std::string> messages = testsupport::logMessages(tail);
    findInOrder(messages, wanted);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kLastLineBeforeTheDump);
}

TEST_F(StoryTest, PanicWithAFileLeavesARunOfTheFileLinesInTheDump) {
    std::map<uint32_t, std::string> streams = panicStreams("panic-file");
    const std::string &tail = streams[PLIXGLHELPER_DUMP_LOG_STREAM];
    std::vector<std::string> wanted = driverMessages();
    wanted.push_back(story::panicText());
    findInOrder(testsupport::logMessages(tail), wanted);

    std::string file = testsupport::withoutCarriageReturns(testsupport::LogDir_ReadOnlyFile());
    size_t at = file.find(tail);
    ASSERT_NE(at, std::string::npos) << "the log stream is not in the file:\n" << tail;
    EXPECT_TRUE(at == 0 || file[at - 1] == '\n') << "the log stream starts inside a line";
    // Whatever the file has after the run, the dump's own lines, was logged once it began.
    std::vector<std::string> later = testsupport::logMessages(file.substr(at + tail.size()));
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(later.front().starts_with("WDDMCoreDump: ")) << later.front();
}

// Nothing was logged: the tail is empty, and the comment still says why the process ended.
TEST_F(StoryTest, PanicBeforeTheLibraryStartsStillLeavesTheTextInTheDump) {
    std::map<uint32_t, std::string> streams = panicStreams("panic-early");
    EXPECT_EQ(streams[CommentStreamA], story::panicText() + kBanner + std::string(1, '\0'));
    ASSERT_EQ(streams.count(PLIXGLHELPER_DUMP_LOG_STREAM), 1u);
    EXPECT_EQ(streams[PLIXGLHELPER_DUMP_LOG_STREAM], "");
}

// The return addresses of the tail's "Backtrace[ n] rip=..." lines, in order.
std::vector<uint64_t> backtraceAddresses(const std::string &tail) {
    std::vector<uint64_t> addresses;
    for (const std::string &message : testsupport::logMessages(tail)) {
        size_t rip = message.find(" rip=");
        if (message.starts_with("Backtrace[") && rip != std::string::npos) {
            addresses.push_back(strtoull(message.c_str() + rip + 5, nullptr, 16));
        }
    }
    return addresses;
}

// The module of the dump's list whose image holds the address; "" when none does.
std::wstring moduleAt(const std::string &bytes, const std::string &list, uint64_t address) {
    const auto *modules = reinterpret_cast<const MINIDUMP_MODULE_LIST *>(list.data());
    if (list.size() < sizeof(ULONG32) ||
        list.size() <
            sizeof(ULONG32) + uint64_t{modules->NumberOfModules} * sizeof(MINIDUMP_MODULE)) {
        ADD_FAILURE() << "the module list is cut short";
        return L"";
    }
    for (ULONG32 i = 0; i < modules->NumberOfModules; ++i) {
        const MINIDUMP_MODULE &module = modules->Modules[i];
        if (address - module.BaseOfImage < module.SizeOfImage) {
            return DumpView(bytes).string(module.ModuleNameRva);
        }
    }
    return L"";
}

// The backtrace stream holds, as data, the frames that the log's Backtrace lines show as text.
TEST_F(StoryTest, PanicLeavesItsBacktraceFramesInTheDump) {
    testsupport::ChildResult child = testsupport::runChild("logtail_test_child.exe", "panic");
    ASSERT_EQ(child.exitCode, 1);
    std::string bytes = diagtest::readFileW(dumps.file(L"PLIX.dmp"));
    std::map<uint32_t, std::string> streams = readStreams(bytes);
    ASSERT_EQ(streams.count(PLIXGLHELPER_DUMP_BACKTRACE_STREAM), 1u);
    const std::string &stream = streams[PLIXGLHELPER_DUMP_BACKTRACE_STREAM];
    ASSERT_GE(stream.size(), offsetof(PlixGlHelperDumpBacktrace, frames));
    PlixGlHelperDumpBacktrace backtrace = {};
    memcpy(&backtrace, stream.data(), std::min(stream.size(), sizeof backtrace));
    EXPECT_EQ(backtrace.version, static_cast<uint32_t>(PLIXGLHELPER_DUMP_BACKTRACE_VERSION));
    EXPECT_EQ(stream.size(),
              offsetof(PlixGlHelperDumpBacktrace, frames) + 8 * backtrace.frameCount);
    ASSERT_EQ(streams[ExceptionStream].size(), sizeof(MINIDUMP_EXCEPTION_STREAM));
    EXPECT_EQ(backtrace.threadId,
              reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM *>(streams[ExceptionStream].data())
                  ->ThreadId);

    std::vector<uint64_t> logged = backtraceAddresses(streams[PLIXGLHELPER_DUMP_LOG_STREAM]);
    ASSERT_GT(logged.size(), 2u);
    EXPECT_EQ(std::vector<uint64_t>(backtrace.frames, backtrace.frames + backtrace.frameCount),
              logged);
    // The frame after the library's own is the child's, which called Panic.
    ASSERT_EQ(backtrace.libraryFrames, 2u);
    std::wstring caller = moduleAt(bytes, streams[ModuleListStream], backtrace.frames[2]);
    EXPECT_NE(caller.find(L"logtail_test_child.exe"), std::wstring::npos);
}

// Owns the handles that CreateProcess hands out.
struct ChildProcess {
    PROCESS_INFORMATION info = {};
    ~ChildProcess() {
        if (info.hProcess != nullptr) {
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
    }
};

struct DebuggedRun {
    DWORD exitCode = 0;
    std::vector<std::string> debugStrings;  // the child's OutputDebugString texts, in order
};

std::string readDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO &info) {
    EXPECT_EQ(info.fUnicode, 0) << "an ANSI string was sent";
    std::string text(info.nDebugStringLength, '\0');
    SIZE_T got = 0;
    EXPECT_TRUE(ReadProcessMemory(process, info.lpDebugStringData, text.data(), text.size(), &got));
    text.resize(got);
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

// Answers one debug event; returns false once the child has ended.
bool handleDebugEvent(const ChildProcess &child, const DEBUG_EVENT &event, DebuggedRun *run,
                      DWORD *continueStatus) {
    *continueStatus = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT:
            run->debugStrings.push_back(readDebugString(child.info.hProcess, event.u.DebugString));
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's breakpoint is the debugger's; any other exception, such as the port
            // call's fault, goes back to the child's own handlers.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                *continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            run->exitCode = event.u.ExitProcess.dwExitCode;
            return false;
        default:
            break;
    }
    return true;
}

// Runs a program of the build's directory as its debugger would, collecting what it sends.
DebuggedRun runUnderDebugger(const std::string &program, const std::string &arguments) {
    DebuggedRun run;
    std::string path = testsupport::exeDirectory() + program;
    std::string commandLine = "\"" + path + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    ChildProcess child;
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &child.info)) {
        ADD_FAILURE() << "CreateProcess " << path << " failed: " << GetLastError();
        return run;
    }
    for (bool running = true; running;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 60000)) {
            ADD_FAILURE() << program << " sent no debug event within 60 s";
            TerminateProcess(child.info.hProcess, 99);
            break;
        }
        DWORD continueStatus = DBG_CONTINUE;
        running = handleDebugEvent(child, event, &run, &continueStatus);
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
    return run;
}

TEST_F(StoryTest, DebuggerOfTheChildReceivesEveryFileLineInOrder) {
    DebuggedRun run = runUnderDebugger("logtail_test_child.exe", "mirror");
    EXPECT_EQ(run.exitCode, 0u);
    std::string file = testsupport::withoutCarriageReturns(testsupport::LogDir_ReadOnlyFile());
    std::vector<std::string> messages = testsupport::logMessages(file);
    EXPECT_EQ(findInOrder(messages, driverMessages()).size(),
              static_cast<size_t>(story::kDriverLines));
    EXPECT_EQ(run.debugStrings, testsupport::splitLines(file));
}

}  // namespace
