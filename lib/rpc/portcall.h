// The host port call: one I/O-port instruction that hands a register block to the hypervisor.
#pragma once

#include <stdint.h>

// One register per field, loaded before the port instruction and overwritten with the host's
// answer. On x86 the registers are 32 bits wide: the low half of each field goes in, and the answer
// comes back zero-extended.
struct PortCallRegs {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp;
};

// Placed in the low 32 bits of rax by every call.
constexpr uint32_t kPortCallMagic = 0x4B525077;
// Placed in the low 16 bits of rdx: the word port and the block port.
constexpr uint16_t kPortCallWordPort = 0x5658;
constexpr uint16_t kPortCallBlockPort = 0x5659;

// `in eax, dx`; loads and stores rax, rbx, rcx, rdx, rsi, rdi (rbp is neither read nor written).
extern "C" void HostPortCall_Word(PortCallRegs *regs);
// `rep insb`: rcx bytes from the host to memory at rdi; loads and stores all seven registers.
extern "C" void HostPortCall_BlockIn(PortCallRegs *regs);
// `rep outsb`: rcx bytes from memory at rsi to the host; loads and stores all seven registers.
extern "C" void HostPortCall_BlockOut(PortCallRegs *regs);
