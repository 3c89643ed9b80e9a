// The guest's side of one RPCI request (the form the host log forwarding uses) against the bare
// port calls that it cannot avoid, natively, with a host that answers at once. Also counts what a
// request costs in port calls and heap allocations, the channel's performance promises.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "lib/rpc/channel.h"
#include "lib/rpc/portcall.h"
#include "lib/rpc/rpci.h"
#include "tests/support/alloc_hook.h"

namespace {

struct BenchHost {
    bool offerBlock;      // set per measurement
    uint64_t wordCalls;   // counted by the port calls
    uint64_t blockCalls;  // counted by the port calls
};

BenchHost benchHost;

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 20000;
const char kRequest[] = "log DXUM_glhelper: 1234: glDrawElements: 4096 indices, program 7\n";
constexpr size_t kRequestLength = sizeof kRequest - 1;

}  // namespace

// A host that accepts everything and answers every command with "1 ". Out of line, as the real
// routines are.
extern "C" __attribute__((noinline)) void HostPortCall_Word(PortCallRegs *regs) {
    benchHost.wordCalls++;
    uint16_t subcommand = static_cast<uint16_t>(regs->rcx >> 16);
    uint64_t status = kChannelStatusOk;
    if (subcommand == kChannelMsgSendLength && benchHost.offerBlock) {
        status |= kChannelStatusBlockTransfer;
    } else if (subcommand == kChannelMsgRecvLength) {
        status |=
            kChannelStatusMessageWaiting | (benchHost.offerBlock ? kChannelStatusBlockTransfer : 0);
        regs->rbx = 2;
        regs->rdx = static_cast<uint64_t>(kChannelAnswerLength) << 16;
    } else if (subcommand == kChannelMsgRecvData) {
        regs->rbx = '1' | ' ' << 8;
        regs->rdx = static_cast<uint64_t>(kChannelAnswerData) << 16;
    }
    regs->rcx = status << 16;
}

extern "C" __attribute__((noinline)) void HostPortCall_BlockIn(PortCallRegs *regs) {
    benchHost.blockCalls++;
    char *destination = reinterpret_cast<char *>(static_cast<uintptr_t>(regs->rdi));
    destination[0] = '1';
    destination[1] = ' ';
    regs->rbx = static_cast<uint64_t>(kChannelStatusOk) << 16;
}

extern "C" __attribute__((noinline)) void HostPortCall_BlockOut(PortCallRegs *regs) {
    benchHost.blockCalls++;
    regs->rbx = static_cast<uint64_t>(kChannelStatusOk) << 16;
}

namespace {

double nsPerCall(const std::function<void()> &call) {
    auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < kCallsPerRound; index++) {
        call();
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kCallsPerRound;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void forwardOneLine() {
    char result[16];
    Rpci_Request(kRequest, kRequestLength, result, sizeof result);
}

// The port calls of that request, issued bare: what any implementation has to pay.
void barePortCalls(uint64_t wordCalls, uint64_t blockCalls) {
    for (uint64_t index = 0; index < wordCalls; index++) {
        PortCallRegs regs = {};
        regs.rcx = kChannelMessageCommand | static_cast<uint64_t>(index % 7) << 16;
        HostPortCall_Word(&regs);
        asm volatile("" : : "r"(&regs) : "memory");
    }
    char buffer[16];
    for (uint64_t index = 0; index < blockCalls; index++) {
        PortCallRegs regs = {};
        regs.rdi = reinterpret_cast<uintptr_t>(buffer);
        HostPortCall_BlockIn(&regs);
    }
}

void measure(bool offerBlock) {
    benchHost = {offerBlock, 0, 0};
    AllocHook_Reset(0);
    forwardOneLine();
    uint64_t wordCalls = benchHost.wordCalls;
    uint64_t blockCalls = benchHost.blockCalls;
    uint64_t allocations = static_cast<uint64_t>(allocHook.allocations);
    std::vector<double> subjects;
    std::vector<double> baselines;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++) {
        subjects.push_back(nsPerCall(forwardOneLine));
        baselines.push_back(nsPerCall([=] { barePortCalls(wordCalls, blockCalls); }));
        ratios.push_back(subjects.back() / baselines.back());
    }
    printf("Rpci_Request of %zu bytes, %-15s %7.1f ns  bare port calls %7.1f ns  ratio %.3f\n",
           kRequestLength, offerBlock ? "block transfers" : "word calls", median(subjects),
           median(baselines), median(ratios));
    uint64_t expectedWordCalls = offerBlock ? 5 : 6 + (kRequestLength + 3) / 4;
    printf(
        "  port calls per request: %llu word, %llu block (goal %llu word, %d block: %s); "
        "heap allocations: %llu (goal 0: %s)\n",
        static_cast<unsigned long long>(wordCalls), static_cast<unsigned long long>(blockCalls),
        static_cast<unsigned long long>(expectedWordCalls), offerBlock ? 2 : 0,
        wordCalls == expectedWordCalls && blockCalls == (offerBlock ? 2u : 0u) ? "met" : "NOT met",
        static_cast<unsigned long long>(allocations), allocations == 0 ? "met" : "NOT met");
}

}  // namespace

int main() {
    measure(false);
    measure(true);
    return 0;
}
