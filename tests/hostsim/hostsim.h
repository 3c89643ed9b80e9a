// The hypervisor's side of the port call, for tests and the demo: message channels by number and
// tags, the RPCI protocol, a byte-for-byte record of every command and a trace of every port call.
// Scripted faults make any single port call refuse, restart or answer wrongly.
//
// Use: HostSimPort_Install() (hostsim_port.h) once per process, HostSim_Reset() before each case,
// HostSim_ScriptFault(...) for the failure to drive, then read HostSim_Commands(), HostSim_Trace()
// and HostSim_Counters(). Every function is safe to call from any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "lib/rpc/portcall.h"

enum class HostSimPort : uint8_t { Word, BlockIn, BlockOut };

// What the host does instead of its usual answer at one chosen port call.
enum class HostSimFault : uint8_t {
    Refuse,    // status 0 (kChannelStatusOk clear) and nothing done
    Restart,   // kChannelStatusRestart alone; the transfer in progress starts again on the host too
    WrongTag,  // the usual answer, but answer tag `value` in rdx bits 16-31
    AnnounceLength,  // kChannelMsgRecvLength announces `value` bytes; bytes past the message read
                     // as 0
    DropReply,       // the waiting result is discarded before the call is answered
};

// One port call as the host saw and answered it.
struct HostSimCall {
    HostSimPort port;
    uint16_t subcommand;   // word calls: bits 16-31 of rcx of the request
    uint16_t status;       // status bits answered (rcx or rbx bits 16-31)
    bool directionFlag;    // EFlags.DF at the instruction (always false natively)
    PortCallRegs request;  // the registers at the instruction
    PortCallRegs answer;   // the registers the host left
};

struct HostSimCounters {
    uint32_t calls[3];        // by HostSimPort
    uint32_t subcommands[7];  // word calls on the message command, by subcommand
    uint32_t abandons;        // kChannelMsgRecvData or kChannelMsgRecvDone with rbx 0
    uint32_t rejected;        // calls for no open channel, with wrong tags or an unknown command
};

// Replaces the host logic for raw port-call tests: gets the request, leaves the answer in regs.
using HostSimRawHandler = void (*)(HostSimPort port, PortCallRegs *regs);

// Forgets channels, records, counters and script; no block transfers offered; "log" answered "1 ".
void HostSim_Reset();
void HostSim_OfferBlockTransfers(bool onSend, bool onReceive);
// The result for commands whose first word is commandWord; others get "0 Unknown command".
void HostSim_SetReply(const std::string &commandWord, const std::string &reply);
// callIndex counts port calls of every kind from 0 since the last reset.
void HostSim_ScriptFault(uint32_t callIndex, HostSimFault fault, uint32_t value = 0);
void HostSim_SetRawHandler(HostSimRawHandler handler);

std::vector<std::string> HostSim_Commands();
std::vector<HostSimCall> HostSim_Trace();
HostSimCounters HostSim_Counters();
uint32_t HostSim_OpenChannels();

// For the front ends: answers one port instruction in place. False when the magic or the port
// does not belong to the host (the instruction is not ours to take).
bool HostSim_Serve(HostSimPort port, PortCallRegs *regs, bool directionFlag);
