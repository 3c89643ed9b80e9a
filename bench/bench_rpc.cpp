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

constexpr int Rounds = 15;
constexpr int CallsPerRound = 20000;
const char Request[] = "log DXUM_glhelper: 1234: glDrawElements: 4096 indices, program 7\n";
constexpr size_t RequestLength = sizeof Request - 1;

}  // namespace

// A host that accepts everything and answers every command with "1 ". Out of line, as the real
// routines are.
extern "C" __attribute__((noinline)) void HostPortCall_Word(PortCallRegs *regs) {
    benchHost.wordCalls++;
    uint16_t subcommand = (uint16_t)(regs->rcx >> 16);
    uint64_t status = StatusOk;
    if (subcommand == MsgSendLength && benchHost.offerBlock) {
        status |= StatusBlockTransfer;
    } else if (subcommand == MsgRecvLength) {
        status |= StatusMessageWaiting | (benchHost.offerBlock ? StatusBlockTransfer : 0);
        regs->rbx = 2;
        regs->rdx = (uint64_t)AnswerLength << 16;
    } else if (subcommand == MsgRecvData) {
        regs->rbx = '1' | ' ' << 8;
        regs->rdx = (uint64_t)AnswerData << 16;
    }
    regs->rcx = status << 16;
}

extern "C" __attribute__((noinline)) void HostPortCall_BlockIn(PortCallRegs *regs) {
    benchHost.blockCalls++;
    char *destination = (char *)(uintptr_t)regs->rdi;
    destination[0] = '1';
    destination[1] = ' ';
    regs->rbx = (uint64_t)StatusOk << 16;
}

extern "C" __attribute__((noinline)) void HostPortCall_BlockOut(PortCallRegs *regs) {
    benchHost.blockCalls++;
    regs->rbx = (uint64_t)StatusOk << 16;
}

namespace {

double NsPerCall(const std::function<void()> &call) {
    auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < CallsPerRound; index++) {
        call();
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / CallsPerRound;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void ForwardOneLine() {
    char result[16];
    Rpci_Request(Request, RequestLength, result, sizeof result);
}

// The port calls of that request, issued bare: what any implementation has to pay.
void BarePortCalls(uint64_t wordCalls, uint64_t blockCalls) {
    for (uint64_t index = 0; index < wordCalls; index++) {
        PortCallRegs regs = {};
        regs.rcx = MessageCommand | (uint64_t)(index % 7) << 16;
        HostPortCall_Word(&regs);
        asm volatile("" : : "r"(&regs) : "memory");
    }
    char buffer[16];
    for (uint64_t index = 0; index < blockCalls; index++) {
        PortCallRegs regs = {};
        regs.rdi = (uint64_t)(uintptr_t)buffer;
        HostPortCall_BlockIn(&regs);
    }
}

void Measure(bool offerBlock) {
    benchHost = {offerBlock, 0, 0};
    AllocHook_Reset(0);
    ForwardOneLine();
    uint64_t wordCalls = benchHost.wordCalls;
    uint64_t blockCalls = benchHost.blockCalls;
    uint64_t allocations = (uint64_t)allocHook.allocations;
    std::vector<double> subjects;
    std::vector<double> baselines;
    std::vector<double> ratios;
    for (int round = 0; round < Rounds; round++) {
        subjects.push_back(NsPerCall(ForwardOneLine));
        baselines.push_back(NsPerCall([=] { BarePortCalls(wordCalls, blockCalls); }));
        ratios.push_back(subjects.back() / baselines.back());
    }
    printf("Rpci_Request of %zu bytes, %-15s %7.1f ns  bare port calls %7.1f ns  ratio %.3f\n",
           RequestLength, offerBlock ? "block transfers" : "word calls", Median(subjects),
           Median(baselines), Median(ratios));
    uint64_t expectedWordCalls = offerBlock ? 5 : 6 + (RequestLength + 3) / 4;
    printf(
        "  port calls per request: %llu word, %llu block (goal %llu word, %d block: %s); "
        "heap allocations: %llu (goal 0: %s)\n",
        (unsigned long long)wordCalls, (unsigned long long)blockCalls,
        (unsigned long long)expectedWordCalls, offerBlock ? 2 : 0,
        wordCalls == expectedWordCalls && blockCalls == (offerBlock ? 2u : 0u) ? "met" : "NOT met",
        (unsigned long long)allocations, allocations == 0 ? "met" : "NOT met");
}

}  // namespace

int main() {
    Measure(false);
    Measure(true);
    return 0;
}
