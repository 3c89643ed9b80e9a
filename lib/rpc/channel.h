// The message channel: whole messages to and from the host, four bytes per word port call or one
// block transfer when the host offers it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// In bits 0-15 of rcx of every word port call on a channel; the subcommand goes in bits 16-31.
constexpr uint16_t kChannelMessageCommand = 30;

enum HostChannelSubcommand : uint16_t {
    kChannelMsgOpen = 0,
    kChannelMsgSendLength = 1,
    kChannelMsgSendData = 2,
    kChannelMsgRecvLength = 3,
    kChannelMsgRecvData = 4,
    kChannelMsgRecvDone = 5,
    kChannelMsgClose = 6,
};

// Status bits of an answer: bits 16-31 of rcx (word call) or rbx (block transfer).
constexpr uint16_t kChannelStatusOk = 0x0001;
constexpr uint16_t kChannelStatusMessageWaiting = 0x0002;
constexpr uint16_t kChannelStatusRestart = 0x0010;
constexpr uint16_t kChannelStatusBlockTransfer = 0x0080;

// Answer tags in bits 16-31 of rdx on a receive.
constexpr uint16_t kChannelAnswerLength = 1;
constexpr uint16_t kChannelAnswerData = 2;

// rbx of a block transfer on a channel.
constexpr uint32_t kChannelBlockRequest = 0x00010000;

struct HostChannel {
    uint16_t channelNumber;  // given by the host at open
    char *replyBuffer;       // where a received message goes; null until a buffer exists
    size_t replyCapacity;    // bytes available at replyBuffer
    bool fixedBuffer;        // the caller's buffer: never grown, moved or freed
    uint32_t hostTag1;       // from rsi of the open's answer
    uint32_t hostTag2;       // from rdi of the open's answer
};

// buffer and capacity: a caller-owned receive buffer, or null and 0 for one the channel grows.
bool HostChannel_Open(uint32_t protocol, HostChannel *channel, char *buffer, size_t capacity);
bool HostChannel_Send(HostChannel *channel, const char *data, size_t length);
// length 0 and *reply unwritten when no message waited; otherwise *reply is the zero-terminated
// message in replyBuffer, valid until the next receive or the close.
bool HostChannel_Receive(HostChannel *channel, char **reply, size_t *length);
// Releases a channel-owned buffer whatever the host answers.
bool HostChannel_Close(HostChannel *channel);
