// The assembly routines themselves, with the real port instructions answered by the simulator's
// exception handler: which bits reach the instruction and which fields come back.
#include <stdint.h>

#include "lib/rpc/portcall.h"
#include "tests/rpc/rpc_fixture.h"

// Enters a block call with the direction flag set, which the routine must clear itself.
extern "C" void PortCallTest_BlockInWithDirectionSet(PortCallRegs *regs);
extern "C" void PortCallTest_BlockOutWithDirectionSet(PortCallRegs *regs);
asm(R"(
    .text
    .globl PortCallTest_BlockInWithDirectionSet
PortCallTest_BlockInWithDirectionSet:
    std
    jmp HostPortCall_BlockIn
    .globl PortCallTest_BlockOutWithDirectionSet
PortCallTest_BlockOutWithDirectionSet:
    std
    jmp HostPortCall_BlockOut
)");

namespace {

const PortCallRegs HostAnswer = {0x1122334455667788, 0xB0B0B0B0B0B0B0B0, 0xC0C0C0C0C0C0C0C0,
                                 0xD0D0D0D0D0D0D0D0, 0xE0E0E0E0E0E0E0E0, 0xF0F0F0F0F0F0F0F0,
                                 0x9090909090909090};

void AnswerEverything(HostSimPort, PortCallRegs *regs) { *regs = HostAnswer; }

const PortCallRegs CallerBlock = {0x12345678FFFFFFFF, 0x1111, 0x2222, 0xABCDEF019876FFFF,
                                  0x3333, 0x4444, 0x5555};

bool DirectionFlagSet()
{
    uint64_t flags;
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    return (flags & 0x400) != 0;
}

class PortCall : public HostSimTest {
protected:
    void SetUp() override
    {
        HostSimTest::SetUp();
        HostSim_SetRawHandler(AnswerEverything);
    }

    // The request as it stood at the instruction.
    static PortCallRegs Seen()
    {
        std::vector<HostSimCall> trace = HostSim_Trace();
        EXPECT_EQ(trace.size(), 1u);
        return trace.empty() ? PortCallRegs{} : trace[0].request;
    }
};

TEST_F(PortCall, WordCallReplacesOnlyMagicAndPortAndLeavesRbpAlone)
{
    PortCallRegs regs = CallerBlock;
    HostPortCall_Word(&regs);
    PortCallRegs seen = Seen();
    EXPECT_EQ(seen.rax, 0x123456784B525077u);
    EXPECT_EQ(seen.rdx, 0xABCDEF0198765658u);
    EXPECT_EQ(seen.rbx, 0x1111u);
    EXPECT_EQ(seen.rcx, 0x2222u);
    EXPECT_EQ(seen.rsi, 0x3333u);
    EXPECT_EQ(seen.rdi, 0x4444u);
    EXPECT_EQ(regs.rax, HostAnswer.rax);
    EXPECT_EQ(regs.rbx, HostAnswer.rbx);
    EXPECT_EQ(regs.rcx, HostAnswer.rcx);
    EXPECT_EQ(regs.rdx, HostAnswer.rdx);
    EXPECT_EQ(regs.rsi, HostAnswer.rsi);
    EXPECT_EQ(regs.rdi, HostAnswer.rdi);
    EXPECT_EQ(regs.rbp, 0x5555u);
    EXPECT_EQ(HostSim_Counters().calls[(int)HostSimPort::Word], 1u);
}

struct BlockCase {
    const char *name;
    void (*call)(PortCallRegs *regs);
    HostSimPort port;
};

TEST_F(PortCall, BlockCallsLoadAndStoreAllSevenWithTheDirectionClear)
{
    const BlockCase cases[] = {
        {"in", HostPortCall_BlockIn, HostSimPort::BlockIn},
        {"out", HostPortCall_BlockOut, HostSimPort::BlockOut},
        {"in, entered with DF set", PortCallTest_BlockInWithDirectionSet, HostSimPort::BlockIn},
        {"out, entered with DF set", PortCallTest_BlockOutWithDirectionSet, HostSimPort::BlockOut},
    };
    for (const BlockCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HostSim_Reset();
        HostSim_SetRawHandler(AnswerEverything);
        PortCallRegs regs = CallerBlock;
        testCase.call(&regs);
        EXPECT_FALSE(DirectionFlagSet());
        std::vector<HostSimCall> trace = HostSim_Trace();
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].port, testCase.port);
        EXPECT_FALSE(trace[0].directionFlag);
        const PortCallRegs &seen = trace[0].request;
        EXPECT_EQ(seen.rax, 0x123456784B525077u);
        EXPECT_EQ(seen.rdx, 0xABCDEF0198765659u);
        EXPECT_EQ(seen.rbx, 0x1111u);
        EXPECT_EQ(seen.rcx, 0x2222u);
        EXPECT_EQ(seen.rsi, 0x3333u);
        EXPECT_EQ(seen.rdi, 0x4444u);
        EXPECT_EQ(seen.rbp, 0x5555u);
        EXPECT_EQ(memcmp(&regs, &HostAnswer, sizeof regs), 0);
    }
}

}  // namespace
