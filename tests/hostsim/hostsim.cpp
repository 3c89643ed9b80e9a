#include "tests/hostsim/hostsim.h"

#include <string.h>

#include <map>
#include <mutex>

#include "lib/rpc/channel.h"
#include "lib/rpc/rpci.h"

namespace {

struct SimChannel {
    uint32_t tag1;        // given at open
    uint32_t tag2;        // given at open
    bool sending;         // from kChannelMsgSendLength until the guest's message is complete
    uint32_t sendLength;  // announced by kChannelMsgSendLength
    std::string sent;     // the guest's bytes so far
    bool
        replyWaiting;  // set when a command completes, cleared by kChannelMsgRecvDone or an abandon
    std::string reply;   // the result for the last command
    // A block receive must ask for exactly this many bytes. It normally equals reply.size(), but
    // an AnnounceLength fault can set it to something else.
    uint64_t announced;  // length given by the last kChannelMsgRecvLength
    uint64_t delivered;  // bytes handed out since that kChannelMsgRecvLength
};

struct ScriptedFault {
    HostSimFault fault;
    // Read by two faults: the answer tag for WrongTag and the length for AnnounceLength.
    uint32_t value;
};

struct HostSimState {
    std::mutex lock;  // guards every field below; held for each call
    std::map<uint16_t, SimChannel>
        channels;  // added by kChannelMsgOpen, removed by kChannelMsgClose or reset
    std::map<std::string, std::string> replies = {{"log", "1 "}};  // HostSim_SetReply; reset
    std::map<uint32_t, ScriptedFault> script;  // HostSim_ScriptFault; consumed at its call
    bool offerBlockSend = false;               // HostSim_OfferBlockTransfers; reset
    bool offerBlockReceive = false;            // HostSim_OfferBlockTransfers; reset
    uint32_t nextCallIndex = 0;                // counted by every call; reset
    uint32_t openSerial = 0;                   // counted by every open; never reset, so tags vary
    std::vector<HostSimCall> trace;            // appended by every call; reset
    std::vector<std::string> commands;         // appended when a guest message completes; reset
    HostSimCounters counters = {};             // counted by every call; reset
    HostSimRawHandler rawHandler = nullptr;    // HostSim_SetRawHandler; reset
};

HostSimState hostSim;

uint16_t bits16(uint64_t reg) { return static_cast<uint16_t>(reg >> 16); }

void setBits16(uint64_t *reg, uint16_t value) {
    *reg = (*reg & ~0xFFFF0000ull) | (static_cast<uint64_t>(value) << 16);
}

void finishCommand(SimChannel *channel) {
    channel->sending = false;
    hostSim.commands.push_back(channel->sent);
    auto found = hostSim.replies.find(channel->sent.substr(0, channel->sent.find(' ')));
    channel->reply = found != hostSim.replies.end() ? found->second : "0 Unknown command";
    channel->replyWaiting = true;
}

void appendSent(SimChannel *channel, const char *bytes, size_t count) {
    channel->sent.append(bytes, count);
    if (channel->sent.size() == channel->sendLength) {
        finishCommand(channel);
    }
}

// Bytes of the waiting result from offset on; past its end the host hands out zeros.
void copyReply(const SimChannel *channel, uint64_t offset, char *out, size_t count) {
    for (size_t index = 0; index < count; index++) {
        out[index] = offset + index < channel->reply.size() ? channel->reply[offset + index] : 0;
    }
}

uint16_t onSendLength(uint16_t, SimChannel *channel, PortCallRegs *regs) {
    channel->sending = true;
    channel->sendLength = static_cast<uint32_t>(regs->rbx);
    channel->sent.clear();
    if (channel->sendLength == 0) {
        finishCommand(channel);
    }
    return kChannelStatusOk | (hostSim.offerBlockSend ? kChannelStatusBlockTransfer : 0);
}

uint16_t onSendData(uint16_t, SimChannel *channel, PortCallRegs *regs) {
    if (!channel->sending) {
        return 0;
    }
    size_t left = channel->sendLength - channel->sent.size();
    char bytes[4];
    for (size_t index = 0; index < 4; index++) {
        bytes[index] = static_cast<char>(regs->rbx >> (8 * index));
    }
    appendSent(channel, bytes, left < 4 ? left : 4);
    return kChannelStatusOk;
}

uint16_t onRecvLength(uint16_t, SimChannel *channel, PortCallRegs *regs) {
    if (!channel->replyWaiting) {
        return kChannelStatusOk;
    }
    channel->announced = channel->reply.size();
    channel->delivered = 0;
    regs->rbx = channel->announced;
    setBits16(&regs->rdx, kChannelAnswerLength);
    return kChannelStatusOk | kChannelStatusMessageWaiting |
           (hostSim.offerBlockReceive ? kChannelStatusBlockTransfer : 0);
}

uint16_t onRecvData(uint16_t, SimChannel *channel, PortCallRegs *regs) {
    if (!channel->replyWaiting) {
        return 0;
    }
    if (regs->rbx == 0) {
        channel->replyWaiting = false;
        return kChannelStatusOk;
    }
    uint8_t bytes[4];
    copyReply(channel, channel->delivered, reinterpret_cast<char *>(bytes), 4);
    channel->delivered += 4;
    regs->rbx = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    setBits16(&regs->rdx, kChannelAnswerData);
    return kChannelStatusOk;
}

uint16_t onRecvDone(uint16_t, SimChannel *channel, PortCallRegs *) {
    if (!channel->replyWaiting) {
        return 0;
    }
    channel->replyWaiting = false;
    return kChannelStatusOk;
}

uint16_t onClose(uint16_t number, SimChannel *, PortCallRegs *) {
    hostSim.channels.erase(number);
    return kChannelStatusOk;
}

using WordHandler = uint16_t (*)(uint16_t number, SimChannel *channel, PortCallRegs *regs);

// By subcommand; kChannelMsgOpen is answered before a channel exists.
const WordHandler kWordHandlers[] = {
    nullptr, onSendLength, onSendData, onRecvLength, onRecvData, onRecvDone, onClose,
};

uint16_t onOpen(PortCallRegs *regs) {
    if ((static_cast<uint32_t>(regs->rbx) & 0x7FFFFFFFu) != kRpciProtocol) {
        hostSim.counters.rejected++;
        return 0;
    }
    uint16_t number = 1;
    while (hostSim.channels.count(number) != 0) {
        number++;
    }
    uint32_t serial = ++hostSim.openSerial;
    SimChannel channel = {};
    channel.tag1 = 0x6A09E667u ^ (serial * 0x9E3779B1u);
    channel.tag2 = 0xBB67AE85u ^ (serial * 0x85EBCA77u);
    hostSim.channels[number] = channel;
    setBits16(&regs->rdx, number);
    // Junk above the tags: the guest keeps only the low 32 bits.
    regs->rsi = 0xA5A5A5A500000000ull | channel.tag1;
    regs->rdi = 0x5A5A5A5A00000000ull | channel.tag2;
    return kChannelStatusOk;
}

// The channel that a call names by number and tags, as each kind of call carries them.
SimChannel *findChannel(HostSimPort port, const PortCallRegs *regs) {
    auto found = hostSim.channels.find(bits16(regs->rdx));
    if (found == hostSim.channels.end()) {
        return nullptr;
    }
    uint32_t tag1 = static_cast<uint32_t>(port == HostSimPort::BlockOut ? regs->rbp : regs->rsi);
    uint32_t tag2 = static_cast<uint32_t>(port == HostSimPort::BlockIn ? regs->rbp : regs->rdi);
    bool blockRequestOk =
        port == HostSimPort::Word || static_cast<uint32_t>(regs->rbx) == kChannelBlockRequest;
    if (tag1 != found->second.tag1 || tag2 != found->second.tag2 || !blockRequestOk) {
        return nullptr;
    }
    return &found->second;
}

uint16_t onBlockIn(SimChannel *channel, PortCallRegs *regs) {
    if (!channel->replyWaiting || regs->rcx != channel->announced) {
        return 0;
    }
    copyReply(channel, 0, reinterpret_cast<char *>(static_cast<uintptr_t>(regs->rdi)), regs->rcx);
    regs->rdi += regs->rcx;
    regs->rcx = 0;
    return kChannelStatusOk;
}

uint16_t onBlockOut(SimChannel *channel, PortCallRegs *regs) {
    if (!channel->sending || regs->rcx != channel->sendLength - channel->sent.size()) {
        return 0;
    }
    appendSent(channel, reinterpret_cast<const char *>(static_cast<uintptr_t>(regs->rsi)),
               regs->rcx);
    regs->rsi += regs->rcx;
    regs->rcx = 0;
    return kChannelStatusOk;
}

uint16_t handleCall(HostSimPort port, uint16_t subcommand, SimChannel *channel,
                    PortCallRegs *regs) {
    if (port == HostSimPort::BlockIn) {
        return onBlockIn(channel, regs);
    }
    if (port == HostSimPort::BlockOut) {
        return onBlockOut(channel, regs);
    }
    return kWordHandlers[subcommand](bits16(regs->rdx), channel, regs);
}

// The faults that change the answer after the usual handling.
void applyAfterFault(const ScriptedFault &fault, SimChannel *channel, PortCallRegs *regs,
                     uint16_t *status) {
    if (fault.fault == HostSimFault::WrongTag) {
        setBits16(&regs->rdx, static_cast<uint16_t>(fault.value));
    } else if (fault.fault == HostSimFault::AnnounceLength) {
        channel->announced = fault.value;
        regs->rbx = fault.value;
        setBits16(&regs->rdx, kChannelAnswerLength);
        *status |= kChannelStatusMessageWaiting;
    }
}

uint16_t answerChannel(HostSimPort port, uint16_t subcommand, SimChannel *channel,
                       PortCallRegs *regs, const ScriptedFault *fault) {
    if (fault == nullptr) {
        return handleCall(port, subcommand, channel, regs);
    }
    switch (fault->fault) {
        case HostSimFault::Refuse:
            return 0;
        case HostSimFault::Restart:
            channel->sending = false;
            channel->sent.clear();
            channel->delivered = 0;
            return kChannelStatusRestart;
        case HostSimFault::DropReply:
            channel->replyWaiting = false;
            return handleCall(port, subcommand, channel, regs);
        case HostSimFault::AnnounceLength:
            if (!channel->replyWaiting) {
                channel->reply.clear();
                channel->replyWaiting = true;
            }
            break;
        case HostSimFault::WrongTag:
            break;
    }
    uint16_t status = handleCall(port, subcommand, channel, regs);
    applyAfterFault(*fault, channel, regs, &status);
    return status;
}

// The host logic for one call; the status goes into rcx (word) or rbx (block) by the caller.
uint16_t answerCall(HostSimPort port, uint16_t subcommand, PortCallRegs *regs,
                    const ScriptedFault *fault) {
    bool wordCall = port == HostSimPort::Word;
    if (wordCall && (static_cast<uint16_t>(regs->rcx) != kChannelMessageCommand ||
                     subcommand > kChannelMsgClose)) {
        hostSim.counters.rejected++;
        return 0;
    }
    if (wordCall && subcommand == kChannelMsgOpen) {
        return fault != nullptr && fault->fault == HostSimFault::Refuse ? 0 : onOpen(regs);
    }
    SimChannel *channel = findChannel(port, regs);
    if (channel == nullptr) {
        hostSim.counters.rejected++;
        return 0;
    }
    return answerChannel(port, subcommand, channel, regs, fault);
}

uint16_t portNumberOf(HostSimPort port) {
    return port == HostSimPort::Word ? kPortCallWordPort : kPortCallBlockPort;
}

}  // namespace

bool HostSim_Serve(HostSimPort port, PortCallRegs *regs, bool directionFlag) {
    if (static_cast<uint32_t>(regs->rax) != kPortCallMagic ||
        static_cast<uint16_t>(regs->rdx) != portNumberOf(port)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(hostSim.lock);
    bool wordCall = port == HostSimPort::Word;
    uint16_t subcommand = wordCall ? bits16(regs->rcx) : 0;
    HostSimCall call = {port, subcommand, 0, directionFlag, *regs, {}};
    hostSim.counters.calls[static_cast<int>(port)]++;
    if (wordCall && static_cast<uint16_t>(regs->rcx) == kChannelMessageCommand &&
        subcommand <= kChannelMsgClose) {
        hostSim.counters.subcommands[subcommand]++;
        bool abandon = (subcommand == kChannelMsgRecvData || subcommand == kChannelMsgRecvDone) &&
                       regs->rbx == 0;
        hostSim.counters.abandons += abandon ? 1 : 0;
    }
    auto scripted = hostSim.script.find(hostSim.nextCallIndex++);
    ScriptedFault fault = {};
    bool faulted = scripted != hostSim.script.end();
    if (faulted) {
        fault = scripted->second;
        hostSim.script.erase(scripted);
    }
    uint64_t *statusRegister = wordCall ? &regs->rcx : &regs->rbx;
    if (hostSim.rawHandler != nullptr) {
        hostSim.rawHandler(port, regs);
        call.status = bits16(*statusRegister);
    } else {
        call.status = answerCall(port, subcommand, regs, faulted ? &fault : nullptr);
        *statusRegister = static_cast<uint64_t>(call.status) << 16;
    }
    call.answer = *regs;
    hostSim.trace.push_back(call);
    return true;
}

// Drops open channels without telling the guest. Because openSerial goes on counting, a guest that
// still holds old tags does not match a new channel with the same number.
void HostSim_Reset() {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    hostSim.channels.clear();
    hostSim.replies = {{"log", "1 "}};
    hostSim.script.clear();
    hostSim.offerBlockSend = false;
    hostSim.offerBlockReceive = false;
    hostSim.nextCallIndex = 0;
    hostSim.trace.clear();
    hostSim.commands.clear();
    hostSim.counters = {};
    hostSim.rawHandler = nullptr;
}

void HostSim_OfferBlockTransfers(bool onSend, bool onReceive) {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    hostSim.offerBlockSend = onSend;
    hostSim.offerBlockReceive = onReceive;
}

void HostSim_SetReply(const std::string &commandWord, const std::string &reply) {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    // The key is matched against the text before the first space, so a commandWord that contains a
    // space is never found.
    hostSim.replies[commandWord] = reply;
}

void HostSim_ScriptFault(uint32_t callIndex, HostSimFault fault, uint32_t value) {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    // A second fault for the same index replaces the first. An index that has already gone by does
    // not strike, and its entry stays until the next reset.
    hostSim.script[callIndex] = {fault, value};
}

void HostSim_SetRawHandler(HostSimRawHandler handler) {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    hostSim.rawHandler = handler;
}

std::vector<std::string> HostSim_Commands() {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    // The copy is made before the guard releases the lock, so the caller can walk it while other
    // threads go on making calls.
    return hostSim.commands;
}

std::vector<HostSimCall> HostSim_Trace() {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    return hostSim.trace;
}

HostSimCounters HostSim_Counters() {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    return hostSim.counters;
}

uint32_t HostSim_OpenChannels() {
    std::lock_guard<std::mutex> guard(hostSim.lock);
    return static_cast<uint32_t>(hostSim.channels.size());
}
