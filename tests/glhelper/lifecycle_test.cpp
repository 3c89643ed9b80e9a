// A driver's settings thread calls PLIXGLHelperSetLogLevels at any moment of the library's life:
// before and during a start, between log calls, during and after a cleanup.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/glhelper/glhelper_fixture.h"
#include "tests/support/testsupport.h"

namespace {

// Record number i: every one asks for a file; the two switches take all four mixes.
LogSettings loopRecord(uint32_t i) {
    LogSettings settings = fileSettings(0);
    settings.noFlushPerMessage = i & 1;
    settings.rotateLogFiles = (i >> 1) & 1;
    return settings;
}

constexpr int kLinesPerCycle = 3;

// Runs cycles of Init, three lines and Cleanup on this thread while another thread sends settings
// records in a tight loop, and joins that thread before it returns. Each cycle waits after its
// Init until a whole record has come in, so that the loop runs beside every Init and Cleanup and
// the lines of every cycle reach a file.
void cyclesWithASettingsLoop(const ProductExports &helper, int firstCycle, int cycles) {
    std::atomic<bool> looping{true};
    std::atomic<uint32_t> records{0};
    std::thread settingsThread([&] {
        for (uint32_t i = 0; looping; ++i) {
            LogSettings settings = loopRecord(i);
            helper.setLogLevels(&settings);
            ++records;
        }
    });
    for (int cycle = firstCycle; cycle < firstCycle + cycles; ++cycle) {
        EXPECT_EQ(helper.init(), 0);
        // The record counted first may have begun before the Init.
        for (uint32_t started = records.load(); records.load() < started + 2;) {
            SwitchToThread();
        }
        for (int line = 0; line < kLinesPerCycle; ++line) {
            helper.log("cycle %d line %d\n", cycle, line);
        }
        helper.cleanup();
    }
    looping = false;
    settingsThread.join();
}

}  // namespace

TEST(SettingsDuringLifecycle, TightLoopAcross200CyclesNeverPanicsLeaksOrBreaksALine) {
    testsupport::Watchdog watchdog("200 cycles beside a settings loop", 60000);
    testsupport::LogDir_Reset();
    ProductExports helper = loadProduct();
    cyclesWithASettingsLoop(helper, 0, 100);
    uint64_t heapAfterFirstHalf = testsupport::countLiveHeapBytes();
    cyclesWithASettingsLoop(helper, 100, 100);
    EXPECT_LE(testsupport::countLiveHeapBytes(), heapAfterFirstHalf);

    size_t cycleLines = 0;
    for (const std::string &name : testsupport::LogDir_Files()) {
        std::string contents =
            testsupport::readWholeFile(std::string(testsupport::kLogDirectory) + "\\" + name);
        EXPECT_EQ(contents.find("Panic"), std::string::npos) << name;
        expectWellFormedLines(contents, "glhelper_test");
        for (const std::string &message : testsupport::logMessages(contents)) {
            cycleLines += message.starts_with("cycle ") ? 1 : 0;
        }
    }
    EXPECT_EQ(cycleLines, 200u * kLinesPerCycle);
    testsupport::LogDir_Reset();
}
