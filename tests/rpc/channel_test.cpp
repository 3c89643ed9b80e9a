/*
 * Checks the host channel's open, send, receive and close against a simulated host that records
 * each port call and can be told to fail a chosen one. A typical test opens a channel, queues a
 * reply or scripts a fault, makes one transfer, and compares the exact list of port steps made
 * since the fixture's mark. The mark is a call number, so a fault at mark + n hits the nth step
 * after the first. Opening a channel makes port calls too, so faults that are counted from the
 * mark are scripted after the open. Tests with several cases reset the simulator before each one.
 */
#include <stdlib.h>
#include <string.h>

#include "lib/rpc/channel.h"
#include "lib/rpc/rpci.h"
#include "tests/rpc/rpc_fixture.h"

namespace {

// Steps are compared by their exact status word, so each combination of flags that the host can
// answer to a length step gets its own constant.
constexpr uint16_t kOkWaiting = kChannelStatusOk | kChannelStatusMessageWaiting;
constexpr uint16_t kOkBlock = kChannelStatusOk | kChannelStatusBlockTransfer;
constexpr uint16_t kOkWaitingBlock = kOkWaiting | kChannelStatusBlockTransfer;

// What one receive hands back; the reply and length start at the values given.
struct Received {
    bool ok;
    char *reply;
    size_t length;
};
// The starting values let a test tell an output that was written from one that was left alone, for
// example a length that goes from 99 to 0.
Received receive(HostChannel *channel, char *reply = nullptr, size_t length = 0) {
    bool ok = HostChannel_Receive(channel, &reply, &length);
    return {ok, reply, length};
}

using ChannelOpen = HostSimTest;
using ChannelSend = HostSimTest;
using ChannelReceive = HostSimTest;
using ChannelClose = HostSimTest;

TEST_F(ChannelOpen, AsksWithBit31FirstAndKeepsNumberAndTags) {
    char buffer[8];
    HostChannel channel = openChannel(buffer, sizeof buffer);
    std::vector<HostSimCall> trace = HostSim_Trace();
    ASSERT_EQ(trace.size(), 1u);
    // The first attempt sets bit 31 on top of the protocol number, and a plain open must need no
    // second one.
    EXPECT_EQ(trace[0].request.rbx, kRpciProtocol | 0x80000000u);
    EXPECT_EQ(trace[0].request.rcx, kChannelMessageCommand);
    // The host puts the channel number in the upper 16 bits of the low half of rdx, so an answer
    // of 0x00030000 means channel 3. The tags are the low 32 bits of rsi and rdi.
    EXPECT_EQ(channel.channelNumber, (uint16_t)(trace[0].answer.rdx >> 16));
    EXPECT_EQ(channel.hostTag1, (uint32_t)trace[0].answer.rsi);
    EXPECT_EQ(channel.hostTag2, (uint32_t)trace[0].answer.rdi);
    // Rules out a comparison of two zeros, which would let the tag checks above pass without any
    // tag having been kept.
    EXPECT_NE(channel.hostTag1, 0u);
    EXPECT_TRUE(channel.fixedBuffer);
    EXPECT_EQ(channel.replyBuffer, buffer);
    EXPECT_EQ(channel.replyCapacity, sizeof buffer);
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelOpen, RetriesWithoutBit31ThenGivesUpLeavingTheRecordAlone) {
    // Faults are addressed by the number of the port call since the last reset, so 0 is the first
    // open attempt.
    HostSim_ScriptFault(0, HostSimFault::Refuse);
    HostChannel channel = {};
    ASSERT_TRUE(HostChannel_Open(kRpciProtocol, &channel, nullptr, 0));
    // The status 0 is the refusal. The second attempt uses the same protocol number with bit 31
    // clear, and its success makes the open succeed.
    EXPECT_EQ(portStepsFrom(0),
              (std::vector<PortStep>{wordStep(kChannelMsgOpen, kRpciProtocol | 0x80000000u, 0),
                                     wordStep(kChannelMsgOpen, kRpciProtocol, kChannelStatusOk)}));
    EXPECT_FALSE(channel.fixedBuffer);
    EXPECT_TRUE(HostChannel_Close(&channel));

    // The reset starts the call numbers at 0 again, so that faults 0 and 1 hit both attempts of
    // the next open.
    HostSim_Reset();
    HostSim_ScriptFault(0, HostSimFault::Refuse);
    HostSim_ScriptFault(1, HostSimFault::Refuse);
    HostChannel untouched;
    // The fill pattern makes any write to the record visible. A caller may rely on a failed open
    // changing nothing in it.
    memset(&untouched, 0xAB, sizeof untouched);
    HostChannel before = untouched;
    EXPECT_FALSE(HostChannel_Open(kRpciProtocol, &untouched, nullptr, 0));
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): padding bytes stay as they were too
    EXPECT_EQ(memcmp(&before, &untouched, sizeof before), 0);
    EXPECT_EQ(portCallCount(), 2u);
}

TEST_F(ChannelOpen, CapacityWithoutBufferIsNotTrusted) {
    HostChannel channel = openChannel(nullptr, 64);
    // A capacity that comes with a null buffer is set to 0. If the 64 were kept, a short reply
    // would seem to fit and be written through the null pointer. With 0 the channel allocates its
    // own buffer on the first receive.
    EXPECT_EQ(channel.replyCapacity, 0u);
    queueReply(&channel, "1 grown");
    Received got = receive(&channel);
    ASSERT_TRUE(got.ok);
    EXPECT_STREQ(got.reply, "1 grown");
    EXPECT_TRUE(HostChannel_Close(&channel));
}

// Bytes above 0x7F catch sign extension in the packing.
struct ChunkedSendCase {
    size_t length;
    std::vector<uint64_t> words;
};

TEST_F(ChannelSend, PacksChunksLittleEndianWithZeroHighBits) {
    // The bytes fall from 0xff to 0xf8, so each position in a word is distinct and a wrong byte
    // order shows up.
    const char data[] = "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8";
    // Four bytes go into a word with the first one lowest: ff fe fd fc becomes 0xFCFDFEFF. A last
    // chunk of three, fb fa f9, becomes 0xF9FAFB with zeros above, so bytes past the message are
    // not sent. The empty message has no data words.
    const ChunkedSendCase cases[] = {
        {0, {}},
        {4, {0xFCFDFEFF}},
        {5, {0xFCFDFEFF, 0xFB}},
        {7, {0xFCFDFEFF, 0xF9FAFB}},
        {8, {0xFCFDFEFF, 0xF8F9FAFB}},
    };
    for (const ChunkedSendCase &testCase : cases) {
        SCOPED_TRACE(testCase.length);
        HostSim_Reset();
        HostChannel channel = openChannel(nullptr, 0);
        ASSERT_TRUE(HostChannel_Send(&channel, data, testCase.length));
        // Each send begins with the length, even for 0 bytes. That step alone completes an empty
        // message, and the host then records an empty command.
        std::vector<PortStep> expected = {
            wordStep(kChannelMsgSendLength, testCase.length, kChannelStatusOk)};
        for (uint64_t word : testCase.words) {
            expected.push_back(wordStep(kChannelMsgSendData, word, kChannelStatusOk));
        }
        EXPECT_EQ(portStepsFrom(mark), expected);
        EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{std::string(data, testCase.length)});
        EXPECT_TRUE(HostChannel_Close(&channel));
    }
}

TEST_F(ChannelSend, RestartInChunksAnnouncesTheWholeMessageAgain) {
    HostChannel channel = openChannel(nullptr, 0);
    // mark is the length step and mark + 1 the first chunk, so the fault hits the second and last
    // chunk.
    HostSim_ScriptFault(mark + 2, HostSimFault::Restart);
    ASSERT_TRUE(HostChannel_Send(&channel, "abcdefg", 7));
    EXPECT_EQ(portStepsFrom(mark),
              (std::vector<PortStep>{wordStep(kChannelMsgSendLength, 7, kChannelStatusOk),
                                     wordStep(kChannelMsgSendData, 0x64636261, kChannelStatusOk),
                                     wordStep(kChannelMsgSendData, 0x676665, kChannelStatusRestart),
                                     wordStep(kChannelMsgSendLength, 7, kChannelStatusOk),
                                     wordStep(kChannelMsgSendData, 0x64636261, kChannelStatusOk),
                                     wordStep(kChannelMsgSendData, 0x676665, kChannelStatusOk)}));
    // The host must end up with one whole command. Going on from the failed chunk, or failing to
    // announce the length again, would leave it with a partial or doubled one.
    EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{"abcdefg"});
    EXPECT_TRUE(HostChannel_Close(&channel));
}

// A failure ends the send with no further call and no report to the host.
struct SendFailureCase {
    const char *name;
    bool block;
    size_t failingStep;  // after the open
    HostSimFault fault;
    // Includes the failing call itself, so it is one more than failingStep in each row.
    size_t expectedCalls;
};

TEST_F(ChannelSend, FailuresEndAtOnce) {
    // A restart is honoured only during the data. As an answer to the length it counts as a
    // failure, in both transfer modes. Eight bytes take a length and two chunks, so step 2 is the
    // last chunk; by block the data is the single step 1.
    const SendFailureCase cases[] = {
        {"length refused", false, 0, HostSimFault::Refuse, 1},
        {"restart of the length is no restart", false, 0, HostSimFault::Restart, 1},
        {"chunk refused", false, 2, HostSimFault::Refuse, 3},
        {"block length restart", true, 0, HostSimFault::Restart, 1},
        {"block refused", true, 1, HostSimFault::Refuse, 2},
    };
    for (const SendFailureCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HostSim_Reset();
        HostSim_OfferBlockTransfers(testCase.block, false);
        HostChannel channel = openChannel(nullptr, 0);
        // Must come after the open, which makes a port call of its own and sets the mark.
        HostSim_ScriptFault(mark + testCase.failingStep, testCase.fault);
        EXPECT_FALSE(HostChannel_Send(&channel, "abcdefgh", 8));
        EXPECT_EQ(portCallCount() - mark, testCase.expectedCalls);
        // The host has not taken a partial message as a command.
        EXPECT_TRUE(HostSim_Commands().empty());
        EXPECT_TRUE(HostChannel_Close(&channel));
    }
}

TEST_F(ChannelSend, BlockTransferCarriesTheAddressAndTheTagsItDisplaced) {
    HostSim_OfferBlockTransfers(true, false);
    HostChannel channel = openChannel(nullptr, 0);
    const char message[] = "block message";
    // mark + 1 is the block transfer. After its restart the sender goes back to the length step
    // and does not simply repeat the block.
    HostSim_ScriptFault(mark + 1, HostSimFault::Restart);
    ASSERT_TRUE(HostChannel_Send(&channel, message, 13));
    EXPECT_EQ(
        portStepsFrom(mark),
        (std::vector<PortStep>{
            wordStep(kChannelMsgSendLength, 13, kOkBlock), blockOutStep(13, kChannelStatusRestart),
            wordStep(kChannelMsgSendLength, 13, kOkBlock), blockOutStep(13, kChannelStatusOk)}));
    PortCallRegs request = HostSim_Trace().back().request;
    // The message address takes rsi, where the first tag would otherwise be, so that tag travels
    // in rbp. The second tag keeps its place in rdi.
    EXPECT_EQ(request.rsi, (uint64_t)(uintptr_t)message);
    EXPECT_EQ(request.rbp, channel.hostTag1);
    EXPECT_EQ(request.rdi, channel.hostTag2);
    EXPECT_EQ((uint32_t)request.rbx, kChannelBlockRequest);
    // The shifted value is compared without a cast, so the bits above the channel number must be
    // zero as well.
    EXPECT_EQ(request.rdx >> 16, channel.channelNumber);
    EXPECT_EQ(HostSim_Commands(), std::vector<std::string>{"block message"});

    size_t before = portCallCount();
    // The host offers a block transfer here too, but with 0 bytes the sender stops after the
    // length.
    ASSERT_TRUE(HostChannel_Send(&channel, "", 0));
    EXPECT_EQ(portStepsFrom(before),
              std::vector<PortStep>{wordStep(kChannelMsgSendLength, 0, kOkBlock)});
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelSend, MessageTooLongForTheHostIsNotAnnounced) {
    if constexpr (SIZE_MAX <= UINT32_MAX) {
        GTEST_SKIP() << "a 32-bit size_t never exceeds the host's 32-bit length";
    }
    HostChannel channel = openChannel(nullptr, 0);
    char byte = 'x';
    // One more than the host can express: cut to 32 bits this length would be 0 and would go out
    // as an empty message. Only one byte lies behind the pointer, so the refusal has to come
    // before any data is read.
    EXPECT_FALSE(HostChannel_Send(&channel, &byte, (size_t)UINT32_MAX + 1));
    // The count still equals the mark, so the refusal happens before the first port call and the
    // channel stays usable for the close below.
    EXPECT_EQ(portCallCount(), mark);
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, NothingWaitingLeavesReplyAndBufferAlone) {
    char buffer[8] = "keep";
    HostChannel channel = openChannel(buffer, sizeof buffer);
    Received got = receive(&channel, const_cast<char *>("sentinel"), 99);
    // No message is a success with length 0. The reply pointer is not set in that case, so a
    // caller has to look at the length before it uses the pointer.
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.length, 0u);
    EXPECT_STREQ(got.reply, "sentinel");
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(portStepsFrom(mark),
              std::vector<PortStep>{wordStep(kChannelMsgRecvLength, 0, kChannelStatusOk)});
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, ChunksUnpackIntoTheBufferWithAZeroAfter) {
    HostChannel channel = openChannel(nullptr, 0);
    queueReply(&channel, "1 \xe2\x82\xac\xff!");
    Received got = receive(&channel);
    ASSERT_TRUE(got.ok);
    // The reply is 7 bytes: two ASCII characters, a three-byte character, 0xff and an exclamation
    // mark. The high bytes would expose sign extension while the words are unpacked.
    EXPECT_EQ(got.length, 7u);
    // Compares 8 bytes, so that the zero after the message is checked too.
    EXPECT_EQ(std::string(got.reply, 8), std::string("1 \xe2\x82\xac\xff!\0", 8));
    EXPECT_EQ(got.reply, channel.replyBuffer);
    // The buffer grows to the length plus its zero, 7 + 1 = 8.
    EXPECT_EQ(channel.replyCapacity, 8u);
    // Seven bytes arrive in two chunks, 4 and 3. The value 1 tells the host that the previous step
    // was accepted, and the last step acknowledges the whole message.
    EXPECT_EQ(portStepsFrom(mark),
              (std::vector<PortStep>{wordStep(kChannelMsgRecvLength, 0, kOkWaiting),
                                     wordStep(kChannelMsgRecvData, 1, kChannelStatusOk),
                                     wordStep(kChannelMsgRecvData, 1, kChannelStatusOk),
                                     wordStep(kChannelMsgRecvDone, 1, kChannelStatusOk)}));

    // A shorter message reuses the buffer; it never shrinks.
    char *first = channel.replyBuffer;
    queueReply(&channel, "1 ab");
    got = receive(&channel);
    ASSERT_TRUE(got.ok);
    // The same pointer shows that no new allocation was made. A reply from an earlier receive is
    // therefore overwritten by the next one on the same channel.
    EXPECT_EQ(channel.replyBuffer, first);
    EXPECT_EQ(channel.replyCapacity, 8u);
    EXPECT_STREQ(got.reply, "1 ab");
    EXPECT_TRUE(HostChannel_Close(&channel));
    EXPECT_EQ(channel.replyBuffer, nullptr);
}

TEST_F(ChannelReceive, FixedBufferTakesFifteenBytesButNotSixteen) {
    char buffer[16];
    HostChannel channel = openChannel(buffer, sizeof buffer);
    // Fifteen bytes and the zero fill the 16-byte buffer exactly.
    queueReply(&channel, "1 fifteen bytes");
    Received got = receive(&channel);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.length, 15u);
    EXPECT_STREQ(buffer, "1 fifteen bytes");

    // The fill shows that a message that does not fit is turned down before a single byte of it is
    // written.
    memset(buffer, '#', sizeof buffer);
    queueReply(&channel, "1 sixteen bytes!");
    EXPECT_FALSE(receive(&channel).ok);
    // Sixteen bytes would need 17 with the zero, and a caller's buffer cannot grow. The receive
    // asks for no data and sends the value 0, which gives the message up. The list holds only this
    // second receive because the mark moved when the reply was queued.
    EXPECT_EQ(portStepsFrom(mark),
              (std::vector<PortStep>{wordStep(kChannelMsgRecvLength, 0, kOkWaiting),
                                     wordStep(kChannelMsgRecvData, 0, kChannelStatusOk)}));
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '#'));
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, EmptyMessageByBlockMakesNoTransfer) {
    HostSim_OfferBlockTransfers(false, true);
    char buffer[4] = "xyz";
    HostChannel channel = openChannel(buffer, sizeof buffer);
    queueReply(&channel, "");
    // Unlike the case where nothing waits, an empty message does set the reply: it points to the
    // buffer, which holds just the zero.
    Received got = receive(&channel, nullptr, 99);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.length, 0u);
    EXPECT_EQ(got.reply, buffer);
    EXPECT_EQ(buffer[0], '\0');
    // The length step offers a block transfer, but with 0 bytes the receiver goes straight to the
    // acknowledgement. That step is still needed to finish the message.
    EXPECT_EQ(portStepsFrom(mark),
              (std::vector<PortStep>{wordStep(kChannelMsgRecvLength, 0, kOkWaitingBlock),
                                     wordStep(kChannelMsgRecvDone, 1, kChannelStatusOk)}));
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, BlockTransferWithRestart) {
    HostSim_OfferBlockTransfers(false, true);
    HostChannel channel = openChannel(nullptr, 0);
    queueReply(&channel, "1 by block");
    // mark is the length query and mark + 1 the block, so the first transfer is answered with a
    // restart and the receive begins again from the query.
    HostSim_ScriptFault(mark + 1, HostSimFault::Restart);
    Received got = receive(&channel);
    ASSERT_TRUE(got.ok);
    EXPECT_STREQ(got.reply, "1 by block");
    EXPECT_EQ(portStepsFrom(mark),
              (std::vector<PortStep>{wordStep(kChannelMsgRecvLength, 0, kOkWaitingBlock),
                                     blockInStep(10, kChannelStatusRestart),
                                     wordStep(kChannelMsgRecvLength, 0, kOkWaitingBlock),
                                     blockInStep(10, kChannelStatusOk),
                                     wordStep(kChannelMsgRecvDone, 1, kChannelStatusOk)}));
    // The steps are query, block, query, block, acknowledgement, so mark + 3 is the second
    // transfer, the one that succeeded.
    PortCallRegs request = HostSim_Trace()[mark + 3].request;
    // The mirror image of a block send: the buffer address takes rdi, the first tag stays in rsi,
    // and the second tag moves to rbp.
    EXPECT_EQ(request.rdi, (uint64_t)(uintptr_t)channel.replyBuffer);
    EXPECT_EQ(request.rsi, channel.hostTag1);
    EXPECT_EQ(request.rbp, channel.hostTag2);
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, RestartInChunksStartsAgainFromTheLengthQuery) {
    HostChannel channel = openChannel(nullptr, 0);
    queueReply(&channel, "1 restarted");
    // The reply is 11 bytes, which makes three chunks of 4, 4 and 3. The fault hits the second
    // one.
    HostSim_ScriptFault(mark + 2, HostSimFault::Restart);
    Received got = receive(&channel);
    ASSERT_TRUE(got.ok);
    EXPECT_STREQ(got.reply, "1 restarted");
    std::vector<PortStep> expected = {wordStep(kChannelMsgRecvLength, 0, kOkWaiting),
                                      wordStep(kChannelMsgRecvData, 1, kChannelStatusOk),
                                      wordStep(kChannelMsgRecvData, 1, kChannelStatusRestart),
                                      wordStep(kChannelMsgRecvLength, 0, kOkWaiting)};
    // All three chunks are read again after the new length query. The chunk that had already
    // arrived is not counted, since the host sends the message from its start.
    expected.insert(expected.end(), 3, wordStep(kChannelMsgRecvData, 1, kChannelStatusOk));
    expected.push_back(wordStep(kChannelMsgRecvDone, 1, kChannelStatusOk));
    EXPECT_EQ(portStepsFrom(mark), expected);
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, RestartWhoseNewQueryFindsNothingKeepsTheBytesThatArrived) {
    HostChannel channel = openChannel(nullptr, 0);
    queueReply(&channel, "1 vanishing");
    HostSim_ScriptFault(mark + 2, HostSimFault::Restart);
    // mark + 3 is the query that follows the restart, and by then the reply is gone. The host
    // answers OK without the waiting flag, as if no message had ever been there.
    HostSim_ScriptFault(mark + 3, HostSimFault::DropReply);
    Received got = receive(&channel, nullptr, 99);
    // This counts as a success with length 0, yet the reply pointer was set by the first pass. The
    // length, not the pointer, tells a caller that there is no message.
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.length, 0u);
    // The reply out keeps what the first pass wrote.
    EXPECT_EQ(got.reply, channel.replyBuffer);
    // Only the first chunk arrived before the restart, which makes 4 bytes.
    EXPECT_EQ(memcmp(channel.replyBuffer, "1 va", 4), 0);
    EXPECT_EQ(portStepsFrom(mark).back(), wordStep(kChannelMsgRecvLength, 0, kChannelStatusOk));
    // No message was open after the second query, so there was nothing to give up.
    EXPECT_EQ(HostSim_Counters().abandons, 0u);
    EXPECT_TRUE(HostChannel_Close(&channel));
}

TEST_F(ChannelReceive, FailuresBeforeTheLengthIsAcceptedAreNotReported) {
    const HostSimFault faults[] = {HostSimFault::Refuse, HostSimFault::WrongTag};
    for (HostSimFault fault : faults) {
        HostSim_Reset();
        HostChannel channel = openChannel(nullptr, 0);
        queueReply(&channel, "1 ignored");
        HostSim_ScriptFault(mark, fault, 7);
        EXPECT_FALSE(receive(&channel).ok);
        // The failed length query is the only call: before a length is accepted there is no
        // message to abandon.
        EXPECT_EQ(portCallCount(), mark + 1);

        // Nor is a refused query after a restart.
        HostSim_ScriptFault(mark + 2, HostSimFault::Restart);
        // The mark was not moved since the first receive, which used call number mark. The second
        // receive makes its query at mark + 1, gets the restart on its first chunk at mark + 2,
        // and has the repeated query refused at mark + 3, hence the total of mark + 4 below.
        HostSim_ScriptFault(mark + 3, HostSimFault::Refuse);
        EXPECT_FALSE(receive(&channel).ok);
        EXPECT_EQ(portCallCount(), mark + 4);
        EXPECT_EQ(HostSim_Counters().abandons, 0u);
        EXPECT_TRUE(HostChannel_Close(&channel));
    }
}

// Where a receive fails after the length was accepted, and which subcommand reports it: 4 while
// bytes remain, 5 once none do (a block transfer does not lower the remaining count).
struct AbandonCase {
    const char *name;
    const char *reply;
    bool block;
    size_t fixedCapacity;  // 0: the channel grows its own buffer
    size_t failingStep;    // counted from the length query
    HostSimFault fault;
    uint16_t reportSubcommand;
};

TEST_F(ChannelReceive, AbandonReportsAtEveryFailurePoint) {
    // "1 abcdef" is 8 bytes: by chunks the steps are query, two chunks and the acknowledgement at
    // step 3, and by block the acknowledgement is step 2. With its zero the reply needs 9 bytes,
    // so a fixed buffer of 8 is too small; step 99 is never reached there, and the failure comes
    // from the buffer alone. The announced length 0xFFFFFFFF would wrap to 0 in 32 bits once one
    // is added for the zero, and it must still be turned down.
    const AbandonCase cases[] = {
        {"first chunk refused", "1 abcdef", false, 0, 1, HostSimFault::Refuse, kChannelMsgRecvData},
        {"last chunk refused", "1 abcdef", false, 0, 2, HostSimFault::Refuse, kChannelMsgRecvData},
        {"chunk with a wrong tag", "1 abcdef", false, 0, 1, HostSimFault::WrongTag,
         kChannelMsgRecvData},
        {"acknowledgement after chunks", "1 abcdef", false, 0, 3, HostSimFault::Refuse,
         kChannelMsgRecvDone},
        {"acknowledgement of an empty message", "", false, 0, 1, HostSimFault::Refuse,
         kChannelMsgRecvDone},
        {"block refused", "1 abcdef", true, 0, 1, HostSimFault::Refuse, kChannelMsgRecvData},
        {"acknowledgement after a block", "1 abcdef", true, 0, 2, HostSimFault::Refuse,
         kChannelMsgRecvData},
        {"acknowledgement of an empty block", "", true, 0, 1, HostSimFault::Refuse,
         kChannelMsgRecvDone},
        {"fixed buffer too small", "1 abcdef", false, 8, 99, HostSimFault::Refuse,
         kChannelMsgRecvData},
        {"announced length too long", "1 ab", false, 8, 0, HostSimFault::AnnounceLength,
         kChannelMsgRecvData},
    };
    for (const AbandonCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HostSim_Reset();
        HostSim_OfferBlockTransfers(false, testCase.block);
        char buffer[8];
        HostChannel channel = testCase.fixedCapacity != 0
                                  ? openChannel(buffer, testCase.fixedCapacity)
                                  : openChannel(nullptr, 0);
        queueReply(&channel, testCase.reply);
        // The last argument matters to the row that announces a false length; it is passed in the
        // other rows as well, so that one call serves the whole table.
        HostSim_ScriptFault(mark + testCase.failingStep, testCase.fault, 0xFFFFFFFF);
        EXPECT_FALSE(receive(&channel).ok);
        std::vector<PortStep> steps = portStepsFrom(mark);
        ASSERT_FALSE(steps.empty());
        // The report is the last call made, and its value 0 marks the message as given up where a
        // 1 would accept it. The status shows that the host took the report.
        EXPECT_EQ(steps.back(), wordStep(testCase.reportSubcommand, 0, kChannelStatusOk));
        // Exactly one report goes out for each failure, so the host does not see the same message
        // abandoned twice.
        EXPECT_EQ(HostSim_Counters().abandons, 1u);
        EXPECT_TRUE(HostChannel_Close(&channel));
    }
}

TEST_F(ChannelReceive, SeparateChannelsKeepTheirOwnMessages) {
    HostChannel first = openChannel(nullptr, 0);
    HostChannel second = openChannel(nullptr, 0);
    EXPECT_NE(first.channelNumber, second.channelNumber);
    // The replies are tied to the command text, so each channel's answer depends on which command
    // was sent through it.
    HostSim_SetReply("alpha", "1 first");
    HostSim_SetReply("beta", "1 second");
    ASSERT_TRUE(HostChannel_Send(&first, "alpha", 5));
    ASSERT_TRUE(HostChannel_Send(&second, "beta", 4));
    // The replies are read in the opposite order to the sends. A host or channel record that mixed
    // up the numbers or tags would hand out the wrong text here.
    Received got = receive(&second);
    ASSERT_TRUE(got.ok);
    EXPECT_STREQ(got.reply, "1 second");
    got = receive(&first);
    ASSERT_TRUE(got.ok);
    EXPECT_STREQ(got.reply, "1 first");
    EXPECT_TRUE(HostChannel_Close(&first));
    EXPECT_TRUE(HostChannel_Close(&second));
    EXPECT_EQ(HostSim_OpenChannels(), 0u);
}

TEST_F(ChannelClose, CallerBufferStaysAsItWasAndOwnBufferGoesEvenWhenRefused) {
    char buffer[16];
    HostChannel fixed = openChannel(buffer, sizeof buffer);
    queueReply(&fixed, "1 kept");
    Received got = receive(&fixed);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(HostChannel_Close(&fixed));
    // Close leaves the caller's memory as it is, so a reply read into a fixed buffer can still be
    // used afterwards. The record's pointer to it is cleared all the same.
    EXPECT_STREQ(buffer, "1 kept");
    EXPECT_EQ(fixed.replyBuffer, nullptr);

    // The leak check of the sanitizer build sees a buffer that a refused close kept.
    HostChannel owned = openChannel(nullptr, 0);
    queueReply(&owned, "1 freed anyway");
    got = receive(&owned);
    ASSERT_TRUE(got.ok);
    // The current call count is the number of the next port call, which is the close.
    HostSim_ScriptFault(portCallCount(), HostSimFault::Refuse);
    // The result reports the host's refusal, but the channel's own buffer is released either way.
    // A caller need not, and should not, free it or use an earlier reply after a failed close.
    EXPECT_FALSE(HostChannel_Close(&owned));
    EXPECT_EQ(owned.replyBuffer, nullptr);
    // The refused close is the last call: it is made once and not tried again.
    EXPECT_EQ(portStepsFrom(portCallCount() - 1),
              std::vector<PortStep>{wordStep(kChannelMsgClose, 0, 0)});
    HostSim_Reset();
}

}  // namespace
