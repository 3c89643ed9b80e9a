#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpc/rpci.h"
#include "tests/rpc/rpc_fixture.h"

namespace {

const std::string kOpenError = "RpcCmd: Unable to open the communication channel";
const std::string kSendError = "RpcCmd: Unable to send the RPCI command";
const std::string kReceiveError = "RpcCmd: Unable to receive the result of the RPCI command";
const std::string kFormatError = "RpcCmd: Invalid format for the result of the RPCI command";

// One request with a result buffer and a copy; the buffer starts as '#' bytes.
struct RequestOutcome {
    bool result;
    std::string copy;    // "<null>" when no copy came back
    size_t copyLength;   // 12345 when not written
    std::string buffer;  // up to its first zero
};

RequestOutcome request(const std::string &command, size_t resultSize) {
    std::vector<char> buffer(resultSize + 1, '#');
    buffer[resultSize] = '\0';
    char *copy = const_cast<char *>("<not written>");
    size_t copyLength = 12345;
    RequestOutcome outcome;
    outcome.result =
        Rpci_RequestWithCopy(command.data(), command.size(), resultSize ? buffer.data() : nullptr,
                             resultSize, &copy, &copyLength);
    outcome.copy = copy != nullptr ? std::string(copy, strlen(copy)) : "<null>";
    outcome.copyLength = copyLength;
    outcome.buffer = buffer.data();
    if (copy != nullptr) {
        EXPECT_EQ(copyLength, strlen(copy));
        free(copy);
    }
    return outcome;
}

using RpciRequest = HostSimTest;

struct ResultCase {
    const char *hostResult;
    bool result;
    std::string copy;
};

TEST_F(RpciRequest, ResultMessagesByTheirFirstTwoBytes) {
    const ResultCase cases[] = {
        {"1 ", true, ""},
        {"1 value", true, "value"},
        {"0 failed here", false, "failed here"},
        {"1", false, kFormatError},
        {"", false, kFormatError},
        {"2 x", false, kFormatError},
        {"1x", false, kFormatError},
        {"0", false, kFormatError},
    };
    for (const ResultCase &testCase : cases) {
        SCOPED_TRACE(testCase.hostResult);
        HostSim_Reset();
        HostSim_SetReply("info-get", testCase.hostResult);
        RequestOutcome outcome = request("info-get guest.name", 64);
        EXPECT_EQ(outcome.result, testCase.result);
        EXPECT_EQ(outcome.copy, testCase.copy);
        EXPECT_EQ(outcome.copyLength, testCase.copy.size());
        // The whole message as received, with its leading digit and blank.
        EXPECT_EQ(outcome.buffer, testCase.hostResult);
        EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{"info-get guest.name"});
        EXPECT_EQ(HostSim_OpenChannels(), 0u);
    }
}

TEST_F(RpciRequest, SendsTheCommandUnchangedInTheMinimalSequence) {
    char result[16];
    ASSERT_TRUE(Rpci_Request("log x", 5, result, sizeof result));
    EXPECT_EQ(
        portStepsFrom(0),
        (std::vector<PortStep>{
            wordStep(kChannelMsgOpen, kRpciProtocol | 0x80000000u, kChannelStatusOk),
            wordStep(kChannelMsgSendLength, 5, kChannelStatusOk),
            wordStep(kChannelMsgSendData, 0x20676F6C, kChannelStatusOk),
            wordStep(kChannelMsgSendData, 'x', kChannelStatusOk),
            wordStep(kChannelMsgRecvLength, 0, kChannelStatusOk | kChannelStatusMessageWaiting),
            wordStep(kChannelMsgRecvData, 1, kChannelStatusOk),
            wordStep(kChannelMsgRecvDone, 1, kChannelStatusOk),
            wordStep(kChannelMsgClose, 0, kChannelStatusOk)}));
    EXPECT_STREQ(result, "1 ");
}

TEST_F(RpciRequest, OpenFailureTextIsCutToTheResultBuffer) {
    const size_t sizes[] = {1, 10, 48, 49, 64};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        HostSim_Reset();
        HostSim_ScriptFault(0, HostSimFault::Refuse);
        HostSim_ScriptFault(1, HostSimFault::Refuse);
        RequestOutcome outcome = request("log x", size);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.buffer, kOpenError.substr(0, size - 1));
        EXPECT_EQ(outcome.copy, "<null>");
        EXPECT_EQ(outcome.copyLength, 12345u);
        EXPECT_EQ(portCallCount(), 2u);
    }
}

TEST_F(RpciRequest, OpenFailureWritesNothingIntoAnEmptyBuffer) {
    HostSim_ScriptFault(0, HostSimFault::Refuse);
    HostSim_ScriptFault(1, HostSimFault::Refuse);
    // With size 0 there is no room even for the terminator, so a cut at size - 1 must not be
    // attempted.
    char guard = '#';
    EXPECT_FALSE(Rpci_Request("log x", 5, &guard, 0));
    EXPECT_EQ(guard, '#');
}

TEST_F(RpciRequest, ResultBufferOfSixteenTakesFifteenBytes) {
    HostSim_SetReply("info-get", "1 thirteen byt");
    RequestOutcome fits = request("info-get x", 16);
    EXPECT_TRUE(fits.result);
    EXPECT_EQ(fits.buffer, "1 thirteen byt");

    HostSim_SetReply("info-get", "1 fourteen bytes");
    RequestOutcome tooLong = request("info-get x", 16);
    EXPECT_FALSE(tooLong.result);
    EXPECT_EQ(tooLong.copy, kReceiveError);
    EXPECT_EQ(tooLong.buffer, std::string(16, '#'));
}

struct FailureCase {
    const char *name;
    // Index of the port call to disturb. For "log ab" the open is 0, the length 1, the two data
    // words 2 and 3, and the query for the reply's length 4.
    size_t failingStep;
    HostSimFault fault;
    std::string copy;
};

TEST_F(RpciRequest, ExchangeFailuresReachTheCallerOnlyThroughTheCopy) {
    const FailureCase cases[] = {
        {"send refused", 1, HostSimFault::Refuse, kSendError},
        {"receive refused", 4, HostSimFault::Refuse, kReceiveError},
        {"no result waiting", 4, HostSimFault::DropReply, kFormatError},
    };
    for (const FailureCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HostSim_Reset();
        HostSim_ScriptFault(testCase.failingStep, testCase.fault);
        RequestOutcome outcome = request("log ab", 32);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.copy, testCase.copy);
        EXPECT_EQ(outcome.buffer, std::string(32, '#'));
        EXPECT_EQ(portStepsFrom(0).back(), wordStep(kChannelMsgClose, 0, kChannelStatusOk));
    }
}

TEST_F(RpciRequest, CloseFailureDropsTheCopyButKeepsItsLength) {
    HostSim_SetReply("info-get", "1 abc");
    HostSim_ScriptFault(8, HostSimFault::Refuse);
    RequestOutcome outcome = request("info-get", 32);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.copy, "<null>");
    EXPECT_EQ(outcome.copyLength, 3u);
    EXPECT_EQ(outcome.buffer, "1 abc");
    EXPECT_EQ(portStepsFrom(8), std::vector<PortStep>{wordStep(kChannelMsgClose, 0, 0)});
    HostSim_Reset();
}

TEST_F(RpciRequest, ChannelOwnedBufferIsCopiedBeforeTheClose) {
    HostSim_OfferBlockTransfers(true, true);
    std::string longResult = "1 " + std::string(3000, 'r');
    HostSim_SetReply("info-get", longResult);
    char *copy = nullptr;
    size_t copyLength = 0;
    // With no result buffer the reply lives in memory that the channel owns, which ends with the
    // close. The copy has to be made before that and is then the caller's to free.
    EXPECT_TRUE(Rpci_RequestWithCopy("info-get", 8, nullptr, 0, &copy, &copyLength));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), longResult.substr(2));
    EXPECT_EQ(copyLength, 3000u);
    free(copy);
    // The copy pointer may be null, and the request still succeeds.
    EXPECT_TRUE(Rpci_RequestWithCopy("info-get", 8, nullptr, 0, nullptr, &copyLength));
    EXPECT_TRUE(Rpci_Request("info-get", 8, nullptr, 0));
}

TEST_F(RpciRequest, RpcCmdCloseOfAnUnopenedCommandIsANoOp) {
    RpcCmd rpcCmd = {};
    EXPECT_TRUE(RpcCmd_Close(&rpcCmd));
    EXPECT_EQ(portCallCount(), 0u);
}

TEST_F(RpciRequest, ConcurrentRequestsStayApart) {
    constexpr int kThreadCount = 8;
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    std::vector<int> succeeded(kThreadCount, 0);
    for (int thread = 0; thread < kThreadCount; thread++) {
        threads.emplace_back([thread, &succeeded] {
            for (int index = 0; index < kPerThread; index++) {
                std::string command =
                    "log thread " + std::to_string(thread) + " line " + std::to_string(index);
                char result[16];
                succeeded[thread] += Rpci_Request(command.data(), command.size(), result, 16);
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::vector<std::string> commands = HostSim_Commands();
    EXPECT_EQ(commands.size(), (size_t)(kThreadCount * kPerThread));
    for (int thread = 0; thread < kThreadCount; thread++) {
        EXPECT_EQ(succeeded[thread], kPerThread);
        std::string last =
            "log thread " + std::to_string(thread) + " line " + std::to_string(kPerThread - 1);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), last), 1);
    }
    EXPECT_EQ(HostSim_OpenChannels(), 0u);
}

}  // namespace
