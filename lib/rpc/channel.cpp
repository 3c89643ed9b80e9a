#include "lib/rpc/channel.h"

#include <stdint.h>
#include <stdlib.h>

#include "lib/rpc/portcall.h"

namespace {

// Restart means the message must begin again from its length step; Failed ends the attempt.
enum class TransferOutcome { Done, Failed, Restart };

uint16_t bits16(uint64_t reg) { return static_cast<uint16_t>(reg >> 16); }

TransferOutcome outcomeOf(uint16_t status) {
    if (status & kChannelStatusOk) {
        return TransferOutcome::Done;
    }
    return (status & kChannelStatusRestart) ? TransferOutcome::Restart : TransferOutcome::Failed;
}

// A word port call on the channel; every answer overwrites the number and tags, so they go in anew.
uint16_t wordCall(const HostChannel *channel, uint16_t subcommand, uint64_t rbx,
                  PortCallRegs *regs) {
    *regs = {};
    regs->rbx = rbx;
    regs->rcx = kChannelMessageCommand | (static_cast<uint64_t>(subcommand) << 16);
    regs->rdx = static_cast<uint64_t>(channel->channelNumber) << 16;
    regs->rsi = channel->hostTag1;
    regs->rdi = channel->hostTag2;
    HostPortCall_Word(regs);
    return bits16(regs->rcx);
}

PortCallRegs blockRegs(const HostChannel *channel, size_t count) {
    PortCallRegs regs = {};
    regs.rbx = kChannelBlockRequest;
    regs.rcx = count;
    regs.rdx = static_cast<uint64_t>(channel->channelNumber) << 16;
    return regs;
}

uint32_t pack(const char *bytes, size_t count) {
    uint32_t word = 0;
    for (size_t index = 0; index < count; index++) {
        word |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[index])) << (8 * index);
    }
    return word;
}

void unpack(uint32_t word, char *bytes, size_t count) {
    for (size_t index = 0; index < count; index++) {
        bytes[index] = static_cast<char>(static_cast<uint8_t>(word >> (8 * index)));
    }
}

TransferOutcome sendBlock(const HostChannel *channel, const char *data, size_t length) {
    PortCallRegs regs = blockRegs(channel, length);
    regs.rsi = reinterpret_cast<uintptr_t>(data);
    regs.rbp = channel->hostTag1;
    regs.rdi = channel->hostTag2;
    HostPortCall_BlockOut(&regs);
    return outcomeOf(bits16(regs.rbx));
}

TransferOutcome sendChunks(const HostChannel *channel, const char *data, size_t length) {
    for (size_t position = 0; position < length; position += 4) {
        size_t count = length - position < 4 ? length - position : 4;
        PortCallRegs regs;
        uint16_t status =
            wordCall(channel, kChannelMsgSendData, pack(data + position, count), &regs);
        if (!(status & kChannelStatusOk)) {
            return outcomeOf(status);
        }
    }
    return TransferOutcome::Done;
}

// Room for size bytes and the zero after them; a channel-owned buffer grows to exactly that. Where
// size_t is 32 bits wide the largest length has no room: size + 1 wraps to 0.
bool reserve(HostChannel *channel, uint32_t size) {
    size_t needed = static_cast<size_t>(size) + 1;
    if (needed == 0) {
        return false;
    }
    if (needed <= channel->replyCapacity) {
        return true;
    }
    if (channel->fixedBuffer) {
        return false;
    }
    char *grown = static_cast<char *>(realloc(channel->replyBuffer, needed));
    if (grown == nullptr) {
        return false;
    }
    channel->replyBuffer = grown;
    channel->replyCapacity = needed;
    return true;
}

TransferOutcome receiveBlock(const HostChannel *channel, uint32_t size) {
    if (size == 0) {
        return TransferOutcome::Done;
    }
    PortCallRegs regs = blockRegs(channel, size);
    regs.rdi = reinterpret_cast<uintptr_t>(channel->replyBuffer);
    regs.rsi = channel->hostTag1;
    regs.rbp = channel->hostTag2;
    HostPortCall_BlockIn(&regs);
    return outcomeOf(bits16(regs.rbx));
}

// remaining falls with each chunk stored; it decides which subcommand an abandon reports.
TransferOutcome receiveChunks(const HostChannel *channel, uint32_t size, size_t *remaining) {
    while (*remaining != 0) {
        PortCallRegs regs;
        uint16_t status = wordCall(channel, kChannelMsgRecvData, 1, &regs);
        if (!(status & kChannelStatusOk)) {
            return outcomeOf(status);
        }
        if (bits16(regs.rdx) != kChannelAnswerData) {
            return TransferOutcome::Failed;
        }
        size_t count = *remaining < 4 ? *remaining : 4;
        unpack(static_cast<uint32_t>(regs.rbx), channel->replyBuffer + (size - *remaining), count);
        *remaining -= count;
    }
    return TransferOutcome::Done;
}

// The payload and the acknowledgement of one announced message of size bytes.
TransferOutcome receivePayload(HostChannel *channel, uint16_t lengthStatus, uint32_t size,
                               size_t *remaining) {
    TransferOutcome outcome = (lengthStatus & kChannelStatusBlockTransfer)
                                  ? receiveBlock(channel, size)
                                  : receiveChunks(channel, size, remaining);
    if (outcome != TransferOutcome::Done) {
        return outcome;
    }
    channel->replyBuffer[size] = '\0';
    PortCallRegs regs;
    return outcomeOf(wordCall(channel, kChannelMsgRecvDone, 1, &regs));
}

}  // namespace

bool HostChannel_Open(uint32_t protocol, HostChannel *channel, char *buffer, size_t capacity) {
    static const HostChannel kUnopened = {};
    PortCallRegs regs;
    if (!(wordCall(&kUnopened, kChannelMsgOpen, protocol | 0x80000000u, &regs) &
          kChannelStatusOk) &&
        !(wordCall(&kUnopened, kChannelMsgOpen, protocol, &regs) & kChannelStatusOk)) {
        return false;
    }
    channel->channelNumber = bits16(regs.rdx);
    channel->hostTag1 = static_cast<uint32_t>(regs.rsi);
    channel->hostTag2 = static_cast<uint32_t>(regs.rdi);
    channel->fixedBuffer = buffer != nullptr;
    channel->replyBuffer = buffer;
    // A capacity without a buffer would let a receive write through a null pointer.
    channel->replyCapacity = buffer != nullptr ? capacity : 0;
    return true;
}

bool HostChannel_Send(HostChannel *channel, const char *data, size_t length) {
    // The host counts in 32 bits; a longer message cannot be announced.
    if (length > UINT32_MAX) {
        return false;
    }
    // Each pass announces the length anew and sends from the first byte, so nothing of an
    // interrupted pass is carried over.
    for (;;) {
        PortCallRegs regs;
        uint16_t status = wordCall(channel, kChannelMsgSendLength, length, &regs);
        if (!(status & kChannelStatusOk)) {
            return false;
        }
        TransferOutcome outcome;
        if (status & kChannelStatusBlockTransfer) {
            // For an empty message the announcement is the whole transfer.
            outcome = length == 0 ? TransferOutcome::Done : sendBlock(channel, data, length);
        } else {
            outcome = sendChunks(channel, data, length);
        }
        if (outcome != TransferOutcome::Restart) {
            return outcome == TransferOutcome::Done;
        }
    }
}

bool HostChannel_Receive(HostChannel *channel, char **reply, size_t *length) {
    PortCallRegs regs;
    uint16_t status = wordCall(channel, kChannelMsgRecvLength, 0, &regs);
    for (;;) {
        if (!(status & kChannelStatusOk)) {
            return false;
        }
        if (!(status & kChannelStatusMessageWaiting)) {
            *length = 0;
            return true;
        }
        if (bits16(regs.rdx) != kChannelAnswerLength) {
            return false;
        }
        uint32_t size = static_cast<uint32_t>(regs.rbx);
        size_t remaining = size;
        TransferOutcome outcome = TransferOutcome::Failed;
        if (reserve(channel, size)) {
            *length = size;
            *reply = channel->replyBuffer;
            outcome = receivePayload(channel, status, size, &remaining);
        }
        if (outcome == TransferOutcome::Done) {
            return true;
        }
        if (outcome == TransferOutcome::Failed) {
            // The host drops the message on this report; its answer changes nothing.
            wordCall(channel, remaining != 0 ? kChannelMsgRecvData : kChannelMsgRecvDone, 0, &regs);
            return false;
        }
        status = wordCall(channel, kChannelMsgRecvLength, 0, &regs);
    }
}

bool HostChannel_Close(HostChannel *channel) {
    PortCallRegs regs;
    uint16_t status = wordCall(channel, kChannelMsgClose, 0, &regs);
    if (!channel->fixedBuffer) {
        free(channel->replyBuffer);
    }
    // A caller's buffer is only forgotten. Clearing the pointer also makes a repeated close free
    // null rather than the same block twice.
    channel->replyBuffer = nullptr;
    channel->replyCapacity = 0;
    return (status & kChannelStatusOk) != 0;
}
