// While MiniDumpWriteDump runs, Windows keeps every other thread suspended, perhaps one inside a
// log call that holds the log lock. A stand-in for MiniDumpWriteDump plays that thread: it takes
// the log lock on another thread and lets it go only once the real dump has returned.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "lib/lock/lock.h"
#include "tests/support/diagfixture.h"

namespace {

decltype(&::MiniDumpWriteDump) realMiniDumpWriteDump;

BOOL WINAPI dumpWhileAThreadHoldsTheLogLock(HANDLE process, DWORD processId, HANDLE file,
                                            MINIDUMP_TYPE type,
                                            PMINIDUMP_EXCEPTION_INFORMATION exception,
                                            PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                            PMINIDUMP_CALLBACK_INFORMATION callback) {
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([holding, release] {
        ULock_EnterExclLock(logWriterState.logLock);
        SetEvent(holding);
        WaitForSingleObject(release, INFINITE);
        ULock_ExitExclLock(logWriterState.logLock);
    });
    WaitForSingleObject(holding, INFINITE);
    BOOL written =
        realMiniDumpWriteDump(process, processId, file, type, exception, userStreams, callback);
    SetEvent(release);
    holder.join();
    CloseHandle(holding);
    CloseHandle(release);
    return written;
}

class DumpLinesTest : public DiagLogTest {
protected:
    void SetUp() override {
        DiagLogTest::SetUp();
        UMDebugLoadDbgHelp();
        realMiniDumpWriteDump = backtraceState.dbgHelp.MiniDumpWriteDump;
        backtraceState.dbgHelp.MiniDumpWriteDump = dumpWhileAThreadHoldsTheLogLock;
    }
    void TearDown() override {
        backtraceState.dbgHelp.MiniDumpWriteDump = realMiniDumpWriteDump;
        DiagLogTest::TearDown();
    }
    diagtest::DumpDirectory dumps;
};

}  // namespace

TEST_F(DumpLinesTest, CallbackLinesWaitForTheEndOfTheDumpAndKeepTheirGroups) {
    testsupport::Watchdog watchdog("a dump beside a held log lock", 60000);
    CoreDump_CoreDump();
    std::vector<std::string> messages = loggedMessages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "CoreDump_CoreDump: faking exception to get context\r\n");
    std::string threadLine =
        "WDDMCoreDump: Including thread " + std::to_string(GetCurrentThreadId()) + "\r\n";
    EXPECT_NE(std::find(messages.begin(), messages.end(), threadLine), messages.end());
    size_t modules = 0;
    for (size_t i = 1; i < messages.size(); ++i) {
        if (messages[i].starts_with("WDDMCoreDump: Including thread ")) {
            continue;
        }
        ASSERT_TRUE(messages[i].starts_with("WDDMCoreDump: including module base ")) << messages[i];
        ASSERT_LT(i + 3, messages.size());
        EXPECT_TRUE(messages[i + 1].starts_with("  checksum ")) << messages[i + 1];
        EXPECT_TRUE(messages[i + 2].starts_with("  image file ")) << messages[i + 2];
        EXPECT_TRUE(messages[i + 3].starts_with("  file version ")) << messages[i + 3];
        i += 3;
        ++modules;
    }
    EXPECT_GT(modules, 0u);
    EXPECT_EQ(dumps.files(), std::vector<std::wstring>{L"PLIX.dmp"});
}
