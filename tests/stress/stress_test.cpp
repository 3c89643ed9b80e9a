// Load on the whole library through its exports, with host forwarding on. The library under test
// is the stress build, whose files rotate every 64 KiB. PLIX_STRESS_SCALE multiplies the load
// (make stress runs it at 10).
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/logsettings.h"
#include "tests/support/product.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_Files;
using testsupport::logMessages;
using testsupport::readWholeFile;

namespace {

int scale() {
    const char *scale = getenv("PLIX_STRESS_SCALE");
    int value = scale != nullptr ? atoi(scale) : 1;
    return value > 0 ? value : 1;
}

// Record number i: a file, levels 0 and 1 let through, and the two switches in all four mixes.
LogSettings switchingRecord(uint32_t i) {
    return LogSettingsBuilder().file().threshold(1).noFlush(i & 1).rotate((i >> 1) & 1).build();
}

std::string messageOf(int thread, int index) {
    return "stress thread " + std::to_string(thread) + " message " + std::to_string(index) +
           " 0123456789abcdef0123456789abcdef\r\n";
}

class StressTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HostSimPort_Install());
        HostSim_Reset();
        HostSim_OfferBlockTransfers(true, true);
        testsupport::LogDir_Reset();
    }
    void TearDown() override {
        HostSimPort_Uninstall();
        testsupport::LogDir_Reset();
    }
    ProductExports library = loadProduct(kStressProductDll);
};

}  // namespace

TEST_F(StressTest, SixteenLoggersAndASettingsSwitcherLoseNothing) {
    const int kThreads = 16, kMessages = 2000 * scale();
    testsupport::Watchdog watchdog("the stress run", 600000);
    ASSERT_EQ(library.init(), 0);
    LogSettings first = switchingRecord(2);  // rotation on from the start
    library.setLogLevels(&first);

    std::atomic<bool> logging{true};
    std::thread switcher([this, &logging] {
        for (uint32_t i = 0; logging; ++i) {
            LogSettings settings = switchingRecord(i);
            library.setLogLevels(&settings);
            Sleep(1);
        }
    });
    std::vector<std::thread> loggers;
    std::vector<DWORD> threadIds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([this, t, kMessages, &threadIds] {
            threadIds[t] = GetCurrentThreadId();
            for (int m = 0; m < kMessages; ++m) {
                std::string message = messageOf(t, m);
                message.resize(message.size() - 2);
                if (m % 2 == 0) {
                    library.log("%s\n", message.c_str());
                } else {
                    library.rLog(m % 4 == 1 ? 0 : 1, "%s\n", message.c_str());
                }
            }
        });
    }
    for (std::thread &logger : loggers) {
        logger.join();
    }
    logging = false;
    switcher.join();
    library.cleanup();

    std::map<std::string, int> inFiles;
    size_t files = 0;
    for (const std::string &name : LogDir_Files()) {
        ++files;
        for (const std::string &message :
             logMessages(readWholeFile(std::string(testsupport::kLogDirectory) + "\\" + name))) {
            ++inFiles[message];
        }
    }
    std::map<std::string, int> atHost;
    for (const std::string &command : HostSim_Commands()) {
        ++atHost[command];
    }
    EXPECT_GT(files, 1u) << "the files rotated";
    EXPECT_EQ(inFiles.size(), static_cast<size_t>(kThreads * kMessages));
    EXPECT_EQ(atHost.size(), static_cast<size_t>(kThreads * kMessages));
    for (int t = 0; t < kThreads; ++t) {
        for (int m = 0; m < kMessages; ++m) {
            std::string message = messageOf(t, m);
            ASSERT_EQ(inFiles[message], 1) << message;
            std::string command = "log DXUM_glhelper: " + std::to_string(threadIds[t]) + ": " +
                                  message.substr(0, message.size() - 2) + "\n";
            ASSERT_EQ(atHost[command], 1) << command;
        }
    }
    EXPECT_EQ(HostSim_OpenChannels(), 0u);
}

TEST_F(StressTest, ThousandStartStopCyclesLeakNoHandleAndNoHeap) {
    constexpr int kCycles = 1000;
    testsupport::Watchdog watchdog("the start/stop cycles", 600000);
    auto cycle = [this](int i) {
        library.init();
        LogSettings settings = switchingRecord(static_cast<uint32_t>(i));
        library.setLogLevels(&settings);
        library.log("cycle %d\n", i);
        library.rLog(0, "cycle %d at level 0\n", i);
        library.cleanup();
    };
    auto cycles = [&cycle] {
        for (int i = 0; i < kCycles; ++i) {
            cycle(i);
            if (i % 100 == 99) {
                testsupport::LogDir_Reset();  // stay below the file cap: every cycle opens a file
            }
        }
    };
    // A first round sets up what lives for the process (the registry's lock, the C runtime's
    // buffers) and grows the simulator's records to the size that a second round fills again.
    cycles();
    HostSim_Reset();
    HostSim_OfferBlockTransfers(true, true);
    testsupport::LogDir_Reset();
    uint32_t handlesBefore = testsupport::countOpenHandles();
    uint64_t heapBefore = testsupport::countLiveHeapBytes();
    cycles();
    HostSim_Reset();  // frees the commands it recorded; its vectors keep the first round's size
    testsupport::LogDir_Reset();
    EXPECT_EQ(testsupport::countOpenHandles(), handlesBefore);
    EXPECT_LE(testsupport::countLiveHeapBytes(), heapBefore);
}
