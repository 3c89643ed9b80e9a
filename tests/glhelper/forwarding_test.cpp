#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/glhelper/glhelper_fixture.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_ReadOnlyFile;
using testsupport::splitLines;

namespace {

std::string hostCommandFor(DWORD threadId, const std::string &message) {
    return "log DXUM_glhelper: " + std::to_string(threadId) + ": " + message;
}

size_t linesInFile() { return splitLines(LogDir_ReadOnlyFile()).size(); }

class ForwardingTest : public HostedGlHelperTest {
protected:
    ForwardingTest() : HostedGlHelperTest(0) {}
};

// Refuses every port call, as a host that takes the instruction but serves no channel.
void refuseEverything(HostSimPort, PortCallRegs *regs) {
    regs->rbx = 0;
    regs->rcx = 0;
}

}  // namespace

TEST_F(ForwardingTest, EveryMessageBecomesOneLogCommandWithTheThreadId) {
    helper.log("Hello\n");
    helper.log("%s %d\n", "second", 2);
    EXPECT_EQ(HostSim_Commands(),
              (std::vector<std::string>{hostCommandFor(GetCurrentThreadId(), "Hello\n"),
                                        hostCommandFor(GetCurrentThreadId(), "second 2\n")}));
    EXPECT_EQ(linesInFile(), 2u);
    EXPECT_EQ(HostSim_OpenChannels(), 0u);
}

TEST_F(ForwardingTest, WithBlockTransfersALineTakesSevenPortInstructions) {
    HostSim_OfferBlockTransfers(true, true);
    helper.log("Hello\n");
    EXPECT_EQ(totalPortCalls(), 7u);
    EXPECT_EQ(HostSim_Commands().size(), 1u);
}

TEST_F(ForwardingTest, WithoutBlockTransfersFourBytesGoPerWordCall) {
    helper.log("Hello\n");  // a command of 19 + 6 + 6 bytes when the thread id has 4 digits
    size_t commandLength = HostSim_Commands().at(0).size();
    // open, send length, the chunks, receive length, one chunk of "1 ", done, close
    EXPECT_EQ(totalPortCalls(), 6u + (commandLength + 3) / 4);
}

TEST_F(ForwardingTest, HostThatRefusesEverythingLosesNoFileLine) {
    HostSim_SetRawHandler(refuseEverything);
    for (int i = 0; i < 20; ++i) {
        helper.log("line %d\n", i);
    }
    EXPECT_EQ(linesInFile(), 20u);
    EXPECT_TRUE(HostSim_Commands().empty());
}

TEST_F(ForwardingTest, EightThreadsReachTheHostExactlyOnceAndWhole) {
    HostSim_OfferBlockTransfers(true, true);
    constexpr int kThreads = 8, kMessages = 2000;
    std::vector<std::thread> threads;
    std::vector<DWORD> threadIds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &threadIds] {
            threadIds[t] = GetCurrentThreadId();
            for (int m = 0; m < kMessages; ++m) {
                helper.log("thread %d message %d\n", t, m);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::map<std::string, int> received;
    for (const std::string &command : HostSim_Commands()) {
        ++received[command];
    }
    ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kMessages));
    for (int t = 0; t < kThreads; ++t) {
        for (int m = 0; m < kMessages; m += 397) {
            std::string message =
                "thread " + std::to_string(t) + " message " + std::to_string(m) + "\n";
            EXPECT_EQ(received[hostCommandFor(threadIds[t], message)], 1) << message;
        }
    }
    EXPECT_EQ(linesInFile(), static_cast<size_t>(kThreads * kMessages));
}

// No simulator: the port instruction faults in this process as under a hypervisor that refuses
// port calls from user mode (EXCEPTION_PRIV_INSTRUCTION). The file says so once, before the lines.
TEST(ForwardingWithoutHost, FaultingPortCallNeverCostsALineAndIsNotedOnce) {
    testsupport::LogDir_Reset();
    ProductExports helper = loadProduct();
    ASSERT_EQ(helper.init(), 0);
    LogSettings settings = fileSettings(0);
    helper.setLogLevels(&settings);
    for (int i = 0; i < 5; ++i) {
        helper.log("line %d\n", i);
    }
    std::vector<std::string> messages = testsupport::logMessages(LogDir_ReadOnlyFile());
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_TRUE(std::regex_match(
        messages[0],
        std::regex("Host log forwarding off: exception 0xC0000096 at " PLIX_TEST_ADDRESS "\r\n")))
        << messages[0];
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string &message) {
                                return message.find("0xC0000096") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(messages[5], "line 4\r\n");
    helper.cleanup();
    testsupport::LogDir_Reset();
}
