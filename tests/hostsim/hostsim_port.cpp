#include "tests/hostsim/hostsim_port.h"

#include <stdio.h>
#include <stdlib.h>

#include "tests/hostsim/hostsim.h"

namespace {

void loadRegs(PortCallRegs *regs, uint64_t rax, uint64_t rbx, uint64_t rcx, uint64_t rdx,
              uint64_t rsi, uint64_t rdi, uint64_t rbp) {
    *regs = {rax, rbx, rcx, rdx, rsi, rdi, rbp};
}

}  // namespace

#if defined(_WIN32)

#include <windows.h>

// The CONTEXT's name for a register: Rax, Rip on x64; Eax, Eip on x86, whose fields are 32 bits.
#if defined(__x86_64__)
#define HOSTSIM_REG(name) R##name
#else
#define HOSTSIM_REG(name) E##name
#endif

namespace {

// The port instructions that the channel executes, as they stand at the instruction pointer when
// they fault.
struct HostSimInstruction {
    uint8_t bytes[2];
    uint8_t length;
    HostSimPort port;
};

const HostSimInstruction kInstructions[] = {
    {{0xED, 0x00}, 1, HostSimPort::Word},      // in eax, dx
    {{0xF3, 0x6C}, 2, HostSimPort::BlockIn},   // rep insb
    {{0xF3, 0x6E}, 2, HostSimPort::BlockOut},  // rep outsb
};

struct HostSimPortState {
    PVOID handler;  // set by install, removed by uninstall; process-wide
};

HostSimPortState hostSimPort;

const HostSimInstruction *decodeInstruction(const uint8_t *code) {
    for (const HostSimInstruction &instruction : kInstructions) {
        if (code[0] == instruction.bytes[0] &&
            (instruction.length == 1 || code[1] == instruction.bytes[1])) {
            return &instruction;
        }
    }
    return nullptr;
}

// Wine delivers a user-mode port instruction as EXCEPTION_PRIV_INSTRUCTION with the instruction
// pointer at it; the answer goes into the CONTEXT and the pointer steps past it, as a hypervisor
// leaves it.
LONG CALLBACK answerPortInstruction(EXCEPTION_POINTERS *pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_PRIV_INSTRUCTION) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    CONTEXT *context = pointers->ContextRecord;
    const HostSimInstruction *instruction =
        decodeInstruction(reinterpret_cast<const uint8_t *>(context->HOSTSIM_REG(ip)));
    if (instruction == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    PortCallRegs regs;
    loadRegs(&regs, context->HOSTSIM_REG(ax), context->HOSTSIM_REG(bx), context->HOSTSIM_REG(cx),
             context->HOSTSIM_REG(dx), context->HOSTSIM_REG(si), context->HOSTSIM_REG(di),
             context->HOSTSIM_REG(bp));
    bool directionFlag = (context->EFlags & 0x400) != 0;
    if (!HostSim_Serve(instruction->port, &regs, directionFlag)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    context->HOSTSIM_REG(ax) = regs.rax;
    context->HOSTSIM_REG(bx) = regs.rbx;
    context->HOSTSIM_REG(cx) = regs.rcx;
    context->HOSTSIM_REG(dx) = regs.rdx;
    context->HOSTSIM_REG(si) = regs.rsi;
    context->HOSTSIM_REG(di) = regs.rdi;
    // A word call leaves rbp to the caller (it may be its frame pointer).
    if (instruction->port != HostSimPort::Word) {
        context->HOSTSIM_REG(bp) = regs.rbp;
    }
    context->HOSTSIM_REG(ip) += instruction->length;
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool HostSimPort_Install() {
    if (hostSimPort.handler == nullptr) {
        hostSimPort.handler = AddVectoredExceptionHandler(1, answerPortInstruction);
    }
    return hostSimPort.handler != nullptr;
}

void HostSimPort_Uninstall() {
    if (hostSimPort.handler != nullptr) {
        RemoveVectoredExceptionHandler(hostSimPort.handler);
        hostSimPort.handler = nullptr;
    }
}

#else

#include <atomic>

namespace {

struct HostSimPortState {
    std::atomic<bool> installed;  // set by install, cleared by uninstall
};

HostSimPortState hostSimPort;

// What the assembly routine does around the instruction: magic and port into the block, the
// registers to the host, its answer back into the fields that the routine stores.
void callHost(HostSimPort port, uint16_t portNumber, PortCallRegs *regs) {
    regs->rax = (regs->rax & ~0xFFFFFFFFull) | kPortCallMagic;
    regs->rdx = (regs->rdx & ~0xFFFFull) | portNumber;
    PortCallRegs live;
    loadRegs(&live, regs->rax, regs->rbx, regs->rcx, regs->rdx, regs->rsi, regs->rdi,
             port == HostSimPort::Word ? 0 : regs->rbp);
    if (!hostSimPort.installed) {
        // No host: every status reads 0.
        live.rcx = 0;
        live.rbx = 0;
    } else if (!HostSim_Serve(port, &live, false)) {
        fprintf(stderr, "hostsim: port call with a foreign magic or port\n");
        abort();
    }
    uint64_t rbp = port == HostSimPort::Word ? regs->rbp : live.rbp;
    loadRegs(regs, live.rax, live.rbx, live.rcx, live.rdx, live.rsi, live.rdi, rbp);
}

}  // namespace

bool HostSimPort_Install() {
    hostSimPort.installed = true;
    return true;
}

void HostSimPort_Uninstall() { hostSimPort.installed = false; }

extern "C" void HostPortCall_Word(PortCallRegs *regs) {
    callHost(HostSimPort::Word, kPortCallWordPort, regs);
}

extern "C" void HostPortCall_BlockIn(PortCallRegs *regs) {
    callHost(HostSimPort::BlockIn, kPortCallBlockPort, regs);
}

extern "C" void HostPortCall_BlockOut(PortCallRegs *regs) {
    callHost(HostSimPort::BlockOut, kPortCallBlockPort, regs);
}

#endif
