// The assembly routines themselves, with the real port instructions answered by the simulator's
// exception handler: which bits reach the instruction and which fields come back.
#include <windows.h>
#include <stdint.h>

#include "lib/base/seh.h"
#include "lib/rpc/portcall.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/rpc/rpc_fixture.h"

// Calls routine with the direction flag set, which the routine must clear itself, and returns
// the flag as the routine left it, cleared again before any compiled code runs (code that runs with
// it set corrupts memory: under Wine such a process ends silently with exit code 0).
extern "C" uint64_t PortCallTest_CallWithDirectionSet(PortCallRegs *regs,
                                                      void (*routine)(PortCallRegs *regs));
#if defined(__x86_64__)
asm(R"(
    .intel_syntax noprefix
    .text
    .globl PortCallTest_CallWithDirectionSet
PortCallTest_CallWithDirectionSet:
    sub rsp, 40
    std
    call rdx
    pushfq
    pop rax
    cld
    shr rax, 10
    and eax, 1
    add rsp, 40
    ret
    .att_syntax prefix
)");
#else
asm(R"(
    .intel_syntax noprefix
    .text
    .globl _PortCallTest_CallWithDirectionSet
_PortCallTest_CallWithDirectionSet:
    mov eax, [esp + 8]
    push [esp + 4]
    std
    call eax
    add esp, 4
    pushfd
    pop eax
    cld
    shr eax, 10
    and eax, 1
    xor edx, edx
    ret
    .att_syntax prefix
)");
#endif

namespace {

const PortCallRegs kHostAnswer = {0x1122334455667788, 0xB0B0B0B0B0B0B0B0, 0xC0C0C0C0C0C0C0C0,
                                  0xD0D0D0D0D0D0D0D0, 0xE0E0E0E0E0E0E0E0, 0xF0F0F0F0F0F0F0F0,
                                  0x9090909090909090};

void answerEverything(HostSimPort, PortCallRegs *regs) { *regs = kHostAnswer; }

const PortCallRegs kCallerBlock = {
    0x12345678FFFFFFFF, 0x1111, 0x2222, 0xABCDEF019876FFFF, 0x3333, 0x4444, 0x5555};

// What the registers hold of a block: every bit on x64, each field's low half on x86.
PortCallRegs asRegisters(PortCallRegs regs) {
    constexpr uint64_t kWidth = sizeof(void *) == 8 ? ~0ull : 0xFFFFFFFFull;
    for (uint64_t *field :
         {&regs.rax, &regs.rbx, &regs.rcx, &regs.rdx, &regs.rsi, &regs.rdi, &regs.rbp}) {
        *field &= kWidth;
    }
    return regs;
}

// The caller's block as it must reach the instruction: only the magic and the port replaced.
PortCallRegs atInstruction(uint16_t port) {
    PortCallRegs regs = kCallerBlock;
    regs.rax = 0x123456784B525077;
    regs.rdx = 0xABCDEF0198760000 | port;
    return asRegisters(regs);
}

bool operator==(const PortCallRegs &left, const PortCallRegs &right) {
    return memcmp(&left, &right, sizeof left) == 0;
}

class PortCall : public HostSimTest {
protected:
    void SetUp() override {
        HostSimTest::SetUp();
        HostSim_SetRawHandler(answerEverything);
    }
};

TEST_F(PortCall, WordCallReplacesOnlyMagicAndPortAndLeavesRbpAlone) {
    PortCallRegs regs = kCallerBlock;
    HostPortCall_Word(&regs);
    std::vector<HostSimCall> trace = HostSim_Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].port, HostSimPort::Word);
    // rbp is not loaded: whatever the register held then is not the block's business.
    PortCallRegs seen = trace[0].request;
    seen.rbp = kCallerBlock.rbp;
    EXPECT_TRUE(seen == atInstruction(kPortCallWordPort));
    PortCallRegs expected = asRegisters(kHostAnswer);
    expected.rbp = kCallerBlock.rbp;
    EXPECT_TRUE(regs == expected);
}

struct BlockCase {
    const char *name;
    void (*routine)(PortCallRegs *regs);
    HostSimPort port;
};

TEST_F(PortCall, BlockCallsLoadAndStoreAllSevenAndClearTheDirectionFlag) {
    const BlockCase cases[] = {
        {"in", HostPortCall_BlockIn, HostSimPort::BlockIn},
        {"out", HostPortCall_BlockOut, HostSimPort::BlockOut},
    };
    for (const BlockCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HostSim_Reset();
        HostSim_SetRawHandler(answerEverything);
        PortCallRegs regs = kCallerBlock;
        EXPECT_EQ(PortCallTest_CallWithDirectionSet(&regs, testCase.routine), 0u);
        std::vector<HostSimCall> trace = HostSim_Trace();
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].port, testCase.port);
        EXPECT_FALSE(trace[0].directionFlag);
        EXPECT_TRUE(trace[0].request == atInstruction(kPortCallBlockPort));
        EXPECT_TRUE(regs == asRegisters(kHostAnswer));
    }
}

LONG privilegedInstructionOnly(EXCEPTION_POINTERS *pointers, void *) {
    return pointers->ExceptionRecord->ExceptionCode == EXCEPTION_PRIV_INSTRUCTION
               ? EXCEPTION_EXECUTE_HANDLER
               : EXCEPTION_CONTINUE_SEARCH;
}

struct RoutineCall {
    void (*routine)(PortCallRegs *regs);
    PortCallRegs regs;
};

// Without a host the instruction faults; the dispatcher must find the caller's handler (through the
// routines' unwind information on x64, the caller's registered frame on x86).
TEST(PortCallWithoutHost, FaultUnwindsToTheCallersHandler) {
    HostSimPort_Uninstall();
    void (*const routines[])(PortCallRegs * regs) = {HostPortCall_Word, HostPortCall_BlockIn,
                                                     HostPortCall_BlockOut};
    int caught = 0;
    for (auto routine : routines) {
        RoutineCall call = {routine, kCallerBlock};
        auto body = [](void *context) {
            RoutineCall *call = static_cast<RoutineCall *>(context);
            call->routine(&call->regs);
        };
        if (!Seh_TryCall(body, &call, privilegedInstructionOnly, nullptr)) {
            caught++;
        }
    }
    EXPECT_TRUE(HostSimPort_Install());
    EXPECT_EQ(caught, 3);
}

}  // namespace
