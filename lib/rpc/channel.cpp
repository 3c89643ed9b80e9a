#include "lib/rpc/channel.h"

#include <stdint.h>
#include <stdlib.h>

#include "lib/rpc/portcall.h"

static_assert(SIZE_MAX > UINT32_MAX, "size + 1 of a 32-bit message length must not wrap");

enum class TransferOutcome { Done, Failed, Restart };

static uint16_t HostChannelBits16(uint64_t reg) { return (uint16_t)(reg >> 16); }

static TransferOutcome HostChannelOutcome(uint16_t status) {
    if (status & StatusOk) {
        return TransferOutcome::Done;
    }
    return (status & StatusRestart) ? TransferOutcome::Restart : TransferOutcome::Failed;
}

// A word port call on the channel; every answer overwrites the number and tags, so they go in anew.
static uint16_t HostChannelCall(const HostChannel *channel, uint16_t subcommand, uint64_t rbx,
                                PortCallRegs *regs) {
    *regs = {};
    regs->rbx = rbx;
    regs->rcx = MessageCommand | ((uint64_t)subcommand << 16);
    regs->rdx = (uint64_t)channel->channelNumber << 16;
    regs->rsi = channel->hostTag1;
    regs->rdi = channel->hostTag2;
    HostPortCall_Word(regs);
    return HostChannelBits16(regs->rcx);
}

static PortCallRegs HostChannelBlockRegs(const HostChannel *channel, size_t count) {
    PortCallRegs regs = {};
    regs.rbx = HostChannelBlockRequest;
    regs.rcx = count;
    regs.rdx = (uint64_t)channel->channelNumber << 16;
    return regs;
}

static uint32_t HostChannelPack(const char *bytes, size_t count) {
    uint32_t word = 0;
    for (size_t index = 0; index < count; index++) {
        word |= (uint32_t)(uint8_t)bytes[index] << (8 * index);
    }
    return word;
}

static void HostChannelUnpack(uint32_t word, char *bytes, size_t count) {
    for (size_t index = 0; index < count; index++) {
        bytes[index] = (char)(uint8_t)(word >> (8 * index));
    }
}

bool HostChannel_Open(uint32_t protocol, HostChannel *channel, char *buffer, size_t capacity) {
    static const HostChannel unopened = {};
    PortCallRegs regs;
    if (!(HostChannelCall(&unopened, MsgOpen, protocol | 0x80000000u, &regs) & StatusOk) &&
        !(HostChannelCall(&unopened, MsgOpen, protocol, &regs) & StatusOk)) {
        return false;
    }
    channel->channelNumber = HostChannelBits16(regs.rdx);
    channel->hostTag1 = (uint32_t)regs.rsi;
    channel->hostTag2 = (uint32_t)regs.rdi;
    channel->fixedBuffer = buffer != nullptr;
    channel->replyBuffer = buffer;
    // A capacity without a buffer would let a receive write through a null pointer.
    channel->replyCapacity = buffer != nullptr ? capacity : 0;
    return true;
}

static TransferOutcome HostChannelSendBlock(const HostChannel *channel, const char *data,
                                            size_t length) {
    PortCallRegs regs = HostChannelBlockRegs(channel, length);
    regs.rsi = (uint64_t)(uintptr_t)data;
    regs.rbp = channel->hostTag1;
    regs.rdi = channel->hostTag2;
    HostPortCall_BlockOut(&regs);
    return HostChannelOutcome(HostChannelBits16(regs.rbx));
}

static TransferOutcome HostChannelSendChunks(const HostChannel *channel, const char *data,
                                             size_t length) {
    for (size_t position = 0; position < length; position += 4) {
        size_t count = length - position < 4 ? length - position : 4;
        PortCallRegs regs;
        uint16_t status =
            HostChannelCall(channel, MsgSendData, HostChannelPack(data + position, count), &regs);
        if (!(status & StatusOk)) {
            return HostChannelOutcome(status);
        }
    }
    return TransferOutcome::Done;
}

bool HostChannel_Send(HostChannel *channel, const char *data, size_t length) {
    // The host counts in 32 bits; a longer message cannot be announced.
    if (length > UINT32_MAX) {
        return false;
    }
    for (;;) {
        PortCallRegs regs;
        uint16_t status = HostChannelCall(channel, MsgSendLength, length, &regs);
        if (!(status & StatusOk)) {
            return false;
        }
        TransferOutcome outcome;
        if (status & StatusBlockTransfer) {
            outcome =
                length == 0 ? TransferOutcome::Done : HostChannelSendBlock(channel, data, length);
        } else {
            outcome = HostChannelSendChunks(channel, data, length);
        }
        if (outcome != TransferOutcome::Restart) {
            return outcome == TransferOutcome::Done;
        }
    }
}

// Room for size bytes and the zero after them; a channel-owned buffer grows to exactly that.
static bool HostChannelReserve(HostChannel *channel, uint32_t size) {
    size_t needed = (size_t)size + 1;
    if (needed <= channel->replyCapacity) {
        return true;
    }
    if (channel->fixedBuffer) {
        return false;
    }
    char *grown = (char *)realloc(channel->replyBuffer, needed);
    if (grown == nullptr) {
        return false;
    }
    channel->replyBuffer = grown;
    channel->replyCapacity = needed;
    return true;
}

static TransferOutcome HostChannelReceiveBlock(const HostChannel *channel, uint32_t size) {
    if (size == 0) {
        return TransferOutcome::Done;
    }
    PortCallRegs regs = HostChannelBlockRegs(channel, size);
    regs.rdi = (uint64_t)(uintptr_t)channel->replyBuffer;
    regs.rsi = channel->hostTag1;
    regs.rbp = channel->hostTag2;
    HostPortCall_BlockIn(&regs);
    return HostChannelOutcome(HostChannelBits16(regs.rbx));
}

// remaining falls with each chunk stored; it decides which subcommand an abandon reports.
static TransferOutcome HostChannelReceiveChunks(const HostChannel *channel, uint32_t size,
                                                size_t *remaining) {
    while (*remaining != 0) {
        PortCallRegs regs;
        uint16_t status = HostChannelCall(channel, MsgRecvData, 1, &regs);
        if (!(status & StatusOk)) {
            return HostChannelOutcome(status);
        }
        if (HostChannelBits16(regs.rdx) != AnswerData) {
            return TransferOutcome::Failed;
        }
        size_t count = *remaining < 4 ? *remaining : 4;
        HostChannelUnpack((uint32_t)regs.rbx, channel->replyBuffer + (size - *remaining), count);
        *remaining -= count;
    }
    return TransferOutcome::Done;
}

// The payload and the acknowledgement of one announced message of size bytes.
static TransferOutcome HostChannelReceivePayload(HostChannel *channel, uint16_t lengthStatus,
                                                 uint32_t size, size_t *remaining) {
    TransferOutcome outcome = (lengthStatus & StatusBlockTransfer)
                                  ? HostChannelReceiveBlock(channel, size)
                                  : HostChannelReceiveChunks(channel, size, remaining);
    if (outcome != TransferOutcome::Done) {
        return outcome;
    }
    channel->replyBuffer[size] = '\0';
    PortCallRegs regs;
    return HostChannelOutcome(HostChannelCall(channel, MsgRecvDone, 1, &regs));
}

bool HostChannel_Receive(HostChannel *channel, char **reply, size_t *length) {
    PortCallRegs regs;
    uint16_t status = HostChannelCall(channel, MsgRecvLength, 0, &regs);
    for (;;) {
        if (!(status & StatusOk)) {
            return false;
        }
        if (!(status & StatusMessageWaiting)) {
            *length = 0;
            return true;
        }
        if (HostChannelBits16(regs.rdx) != AnswerLength) {
            return false;
        }
        uint32_t size = (uint32_t)regs.rbx;
        size_t remaining = size;
        TransferOutcome outcome = TransferOutcome::Failed;
        if (HostChannelReserve(channel, size)) {
            *length = size;
            *reply = channel->replyBuffer;
            outcome = HostChannelReceivePayload(channel, status, size, &remaining);
        }
        if (outcome == TransferOutcome::Done) {
            return true;
        }
        if (outcome == TransferOutcome::Failed) {
            // The host drops the message on this report; its answer changes nothing.
            HostChannelCall(channel, remaining != 0 ? MsgRecvData : MsgRecvDone, 0, &regs);
            return false;
        }
        status = HostChannelCall(channel, MsgRecvLength, 0, &regs);
    }
}

bool HostChannel_Close(HostChannel *channel) {
    PortCallRegs regs;
    uint16_t status = HostChannelCall(channel, MsgClose, 0, &regs);
    if (!channel->fixedBuffer) {
        free(channel->replyBuffer);
    }
    channel->replyBuffer = nullptr;
    channel->replyCapacity = 0;
    return (status & StatusOk) != 0;
}
