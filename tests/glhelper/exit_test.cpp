// How a driver's process ends, run in exit_test_child: every panic ends it with exit code 1, its
// text and a readable dump, whatever the other threads and the loader are doing; a clean exit stays
// clean; the application's misuse and faults never crash it or lose a line.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "tests/support/diagfixture.h"
#include "tests/support/dump_reader.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): GoogleTest finds it by its name

constexpr const char *kOutOfMemoryOutput = "Panic: Unrecoverable memory allocation failure\r\n";
constexpr const char *kCompleted = "completed\r\n";
constexpr uint32_t kChildTimeoutMs = 30000;

// make stress runs each scenario this many times as often.
int scale() {
    const char *scale = getenv("PLIX_STRESS_SCALE");
    return scale != nullptr ? std::max(1, atoi(scale)) : 1;
}

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::LogDir_Reset(); }
    void TearDown() override {
        testsupport::LogDir_Reset();
        diagtest::removeTree(L"C:\\plixum_log_swapped");
    }
    static testsupport::ChildResult Run(const std::string &arguments) {
        return testsupport::runChild("exit_test_child.exe", arguments, kChildTimeoutMs);
    }
    bool dumpWritten() const {
        return GetFileAttributesW(dumps.file(L"PLIX.dmp").c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // The messages of the log file, or of none when there is no file.
    static std::vector<std::string> fileMessages() {
        return testsupport::logMessages(testsupport::LogDir_ReadOnlyFile());
    }
    diagtest::DumpDirectory dumps;
};

struct PanicCase {
    const char *name;
    const char *scenario;
    int runs;  // in make test; make stress multiplies them
};

class PanicEndsTheProcessTest : public ExitTest, public ::testing::WithParamInterface<PanicCase> {};

TEST_P(PanicEndsTheProcessTest, WithExitCodeOneTheTextAndOneReadableDump) {
    const PanicCase &testCase = GetParam();
    for (int run = 0; run < testCase.runs * scale(); ++run) {
        SCOPED_TRACE(run);
        testsupport::ChildResult child = Run(testCase.scenario);
        EXPECT_EQ(child.exitCode, 1) << "-1: it never ended";
        EXPECT_EQ(child.output, kOutOfMemoryOutput);
        DumpFacts dump = Dump_Read(diagtest::readFileW(dumps.file(L"PLIX.dmp")));
        EXPECT_EQ(dump.problem, "");
        EXPECT_EQ(dumps.files(), std::vector<std::wstring>{L"PLIX.dmp"});
        diagtest::removeTree(dumps.dump());
        if (HasFailure()) {
            return;
        }
    }
}

const PanicCase kPanicCases[] = {
    // Threads ended inside the heap by an exit that ran other modules' shutdown code hung it.
    {"BesideThreadsThatAllocate", "panic-beside-allocators", 4},
    // The unload's Cleanup must not wait for the gate that the panic holds.
    {"WithACleanupAtUnload", "panic-unload-cleanup", 1},
    // The dump needs the loader lock, which the thread waiting in Init holds.
    {"WhileALoaderLockHolderWaitsInInit", "panic-beside-loader", 1},
    // The dump needs the loader lock, which a module that logs in its DllMain holds while a stuck
    // thread holds the log lock.
    {"WhileTheLogLockIsHeldAndAModuleLogsInDllMain", "panic-log-lock-held", 1},
};
INSTANTIATE_TEST_SUITE_P(Panic, PanicEndsTheProcessTest, ::testing::ValuesIn(kPanicCases),
                         testsupport::CaseName());

using testsupport::logMessageOf;

struct TailLine {
    uint32_t threadId;
    std::string message;
};

std::vector<TailLine> tailOf(const std::string &dumpBytes) {
    DumpView view(dumpBytes);
    const MINIDUMP_DIRECTORY *tail = view.stream(PLIXGLHELPER_DUMP_LOG_STREAM);
    std::vector<TailLine> lines;
    if (tail == nullptr || !view.holds(tail->Location)) {
        return lines;
    }
    for (const std::string &line :
         testsupport::splitLines(dumpBytes.substr(tail->Location.Rva, tail->Location.DataSize))) {
        TailLine parsed{0, ""};
        parsed.message = logMessageOf(line, &parsed.threadId);
        lines.push_back(parsed);
    }
    return lines;
}

// Busy loggers once refilled the ring during the fatal path and pushed the panic out of it.
TEST_F(ExitTest, BesideBusyLoggersTheDumpsTailEndsWithTheWholePanic) {
    for (int run = 0; run < 3 * scale(); ++run) {
        SCOPED_TRACE(run);
        testsupport::ChildResult child = Run("panic-busy-loggers");
        ASSERT_EQ(child.exitCode, 1);
        std::vector<TailLine> tail = tailOf(diagtest::readFileW(dumps.file(L"PLIX.dmp")));
        auto text = std::find_if(tail.begin(), tail.end(), [](const TailLine &line) {
            return line.message == "Panic: Unrecoverable memory allocation failure\n";
        });
        ASSERT_NE(text, tail.end()) << "no panic text in the tail";
        ASSERT_GE(tail.end() - text, 3);
        EXPECT_TRUE((text + 1)->message.starts_with("Panic: QUIL WDDM Usermode Driver. Version "))
            << (text + 1)->message;
        EXPECT_TRUE(std::any_of(text + 2, tail.end(), [](const TailLine &line) {
            return line.message.starts_with("Backtrace[ 0] rip=");
        })) << "no backtrace after the banner";
        EXPECT_TRUE(std::all_of(text, tail.end(), [&text](const TailLine &line) {
            return line.threadId == text->threadId;
        })) << "another thread's line after the panic began";
        EXPECT_EQ(tail.back().message, "CoreDump_CoreDump: faking exception to get context\n");
        diagtest::removeTree(dumps.dump());
    }
}

TEST_F(ExitTest, AReturnFromMainWhileThreadsLogIsACleanExit) {
    for (int run = 0; run < 5 * scale(); ++run) {
        SCOPED_TRACE(run);
        testsupport::ChildResult child = Run("exit-while-logging");
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(child.output, kCompleted);
        EXPECT_FALSE(dumpWritten());
        for (const std::string &message : fileMessages()) {
            ASSERT_EQ(message.find("Panic"), std::string::npos) << message;
        }
        testsupport::LogDir_Reset();
    }
}

TEST_F(ExitTest, CleanupRacingEightLoggersNeverCrashes) {
    testsupport::ChildResult child = Run("cleanup-races-loggers");
    EXPECT_EQ(child.exitCode, 0) << "0xC0000005: an access violation";
    EXPECT_EQ(child.output, kCompleted);
    EXPECT_FALSE(dumpWritten());
}

// With no hypervisor the port call faults; the handler's own line must not forward again.
TEST_F(ExitTest, AVectoredHandlerThatLogsKeepsEveryLine) {
    testsupport::ChildResult child = Run("vectored-handler-logs");
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, kCompleted);
    std::vector<std::string> messages = fileMessages();
    std::vector<std::string> driverLines;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(driverLines),
                 [](const std::string &message) { return message.starts_with("driver line "); });
    EXPECT_EQ(driverLines, (std::vector<std::string>{"driver line 1\r\n", "driver line 2\r\n",
                                                     "driver line 3\r\n"}));
}

TEST_F(ExitTest, AHandledFaultInsideALogCallLeavesTheWriterWhole) {
    testsupport::ChildResult child = Run("fault-in-log");
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "the application saw the fault\r\n" + std::string(kCompleted));
    std::vector<std::string> messages = fileMessages();
    // With no hypervisor the first line is the note that forwarding is off.
    std::erase_if(messages, [](const std::string &message) {
        return message.starts_with("Host log forwarding off: ");
    });
    EXPECT_EQ(messages, (std::vector<std::string>{"before the fault\r\n",
                                                  "another thread after the fault\r\n"}));
}

struct SwapCase {
    const char *name;
    const char *argument;
};

class FolderSwapTest : public ExitTest, public ::testing::WithParamInterface<SwapCase> {};

// Someone who swaps the log folder between the close and the delete must not get another file of
// the same name deleted.
TEST_P(FolderSwapTest, AtTheCloseBeforeADeleteLeavesTheOtherFile) {
    testsupport::ChildResult child = Run(std::string("fclose-swap ") + GetParam().argument);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "the other file is still there\r\n" + std::string(kCompleted));
}

const SwapCase kSwapCases[] = {
    {"EmptyFileAtStop", "stop"},
    {"FileBeyondTheCap", "cap"},
};
INSTANTIATE_TEST_SUITE_P(Swap, FolderSwapTest, ::testing::ValuesIn(kSwapCases),
                         testsupport::CaseName());

}  // namespace
