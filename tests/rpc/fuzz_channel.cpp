// The host's answers come from the fuzzer's input: status bits, answer tags, announced lengths,
// message bytes, restarts and block-transfer offers. Every port call consumes input; once it runs
// out the host refuses, so every call sequence ends. The guest must never overrun a buffer, leak,
// or loop without the host asking it to.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/rpc/channel.h"
#include "lib/rpc/portcall.h"
#include "lib/rpc/rpci.h"
#include "tests/support/alloc_hook.h"

namespace {

// A host may announce up to 4 GiB; the guest's allocations above 1 MiB fail while an input runs,
// so that its abandon path runs instead of the fuzzer's memory limit.
constexpr size_t kLargestGuestBlock = static_cast<size_t>(1) << 20;

struct FuzzHost {
    const uint8_t *data;  // set per input by LLVMFuzzerTestOneInput
    size_t left;          // bytes of the input not yet consumed
};

FuzzHost fuzzHost;

}  // namespace

static bool fuzzTake(void *out, size_t count) {
    if (fuzzHost.left < count) {
        fuzzHost.left = 0;
        return false;
    }
    memcpy(out, fuzzHost.data, count);
    fuzzHost.data += count;
    fuzzHost.left -= count;
    return true;
}

static uint8_t fuzzByte() {
    uint8_t byte = 0;
    fuzzTake(&byte, 1);
    return byte;
}

// The status bits that the guest tests, any combination of them.
static uint64_t fuzzStatus(uint8_t byte) { return static_cast<uint64_t>(byte & 0x93) << 16; }

// Mostly small lengths, sometimes any 32-bit value.
static uint32_t fuzzLength() {
    uint8_t kind = fuzzByte();
    if (!(kind & 0x80)) {
        return kind & 0x3F;
    }
    uint32_t length = 0xFFFFFFFF;
    fuzzTake(&length, sizeof length);
    return length;
}

extern "C" void HostPortCall_Word(PortCallRegs *regs) {
    uint8_t control = 0;
    if (!fuzzTake(&control, 1)) {
        regs->rcx = 0;
        return;
    }
    uint16_t subcommand = (uint16_t)(regs->rcx >> 16);
    regs->rcx = fuzzStatus(control);
    // Mostly the expected answer tag, sometimes another.
    uint64_t tag =
        (control & 0x08) ? (control & 0x04) : (subcommand == kChannelMsgRecvLength ? 1 : 2);
    regs->rdx = (regs->rdx & 0xFFFF) | (tag << 16);
    if (subcommand == kChannelMsgOpen) {
        regs->rdx = (uint64_t)fuzzByte() << 16;
        fuzzTake(&regs->rsi, 4);
    } else if (subcommand == kChannelMsgRecvLength) {
        regs->rbx = fuzzLength();
    } else if (subcommand == kChannelMsgRecvData) {
        uint32_t word = 0;
        fuzzTake(&word, sizeof word);
        regs->rbx = word;
    }
}

extern "C" void HostPortCall_BlockIn(PortCallRegs *regs) {
    uint8_t control = 0;
    regs->rbx = fuzzTake(&control, 1) ? fuzzStatus(control) : 0;
    // The whole count is written, as the host would: the buffer must hold it.
    uint8_t *destination = (uint8_t *)(uintptr_t)regs->rdi;
    for (uint64_t index = 0; index < regs->rcx; index++) {
        destination[index] = index < fuzzHost.left ? fuzzHost.data[index] : 0;
    }
    size_t used = regs->rcx < fuzzHost.left ? regs->rcx : fuzzHost.left;
    fuzzHost.data += used;
    fuzzHost.left -= used;
}

extern "C" void HostPortCall_BlockOut(PortCallRegs *regs) {
    uint8_t control = 0;
    regs->rbx = fuzzTake(&control, 1) ? fuzzStatus(control) : 0;
    // Every byte that the guest names must be readable.
    const volatile uint8_t *source = (const uint8_t *)(uintptr_t)regs->rsi;
    uint8_t sum = 0;
    for (uint64_t index = 0; index < regs->rcx; index++) {
        sum += source[index];
    }
    (void)sum;
}

static const char kFuzzRequest[] = "log DXUM_glhelper: 1234: fuzzed request text\n";

// The one-shot request with every combination of caller buffer and copy.
static void fuzzRequest(uint8_t mode) {
    size_t resultSize = (mode & 0x01) ? 1 + (fuzzByte() & 0x3F) : 0;
    char *resultBuffer = resultSize != 0 ? static_cast<char *>(malloc(resultSize)) : nullptr;
    size_t length = fuzzByte() % sizeof kFuzzRequest;
    char *copy = nullptr;
    size_t copyLength = 0;
    bool result = Rpci_RequestWithCopy(kFuzzRequest, length, resultBuffer, resultSize,
                                       (mode & 0x02) ? &copy : nullptr,
                                       (mode & 0x04) ? &copyLength : nullptr);
    if (copy != nullptr && (mode & 0x04) && copy[copyLength] != '\0') {
        abort();
    }
    if (result && (mode & 0x02) && copy == nullptr) {
        abort();
    }
    free(copy);
    free(resultBuffer);
}

// The channel directly: two receives on one channel reuse or grow its buffer.
static void fuzzChannel(uint8_t mode) {
    size_t capacity = (mode & 0x01) ? fuzzByte() & 0x3F : 0;
    char *buffer = capacity != 0 ? static_cast<char *>(malloc(capacity)) : nullptr;
    HostChannel channel = {};
    if (HostChannel_Open(kRpciProtocol, &channel, buffer, capacity)) {
        HostChannel_Send(&channel, kFuzzRequest, fuzzByte() % sizeof kFuzzRequest);
        for (int receive = 0; receive < 2; receive++) {
            char *reply = nullptr;
            size_t length = 0;
            // A restart whose new query finds nothing leaves the earlier reply and length 0.
            if (HostChannel_Receive(&channel, &reply, &length) && length != 0 &&
                (length + 1 > channel.replyCapacity || reply != channel.replyBuffer ||
                 reply[length] != '\0')) {
                abort();
            }
        }
        HostChannel_Close(&channel);
    }
    free(buffer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzHost = {data, size};
    allocHook.largestBlock = kLargestGuestBlock;
    uint8_t mode = fuzzByte();
    if (mode & 0x08) {
        fuzzChannel(mode);
    } else {
        fuzzRequest(mode);
    }
    allocHook.largestBlock = 0;
    return 0;
}
