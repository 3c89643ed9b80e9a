// Fuzzes the engine with arbitrary formats. Every argument is the same pointer to zeroed, writable
// storage that is also an empty byte and UTF-16 string, so every conversion finds a valid argument.
// The storage lies below 4 GiB, so a position that a format types twice (an int and a string, say)
// still holds a valid pointer when it was read as an int; eight doubles with the same bits fill the
// floating registers that reads of 'e', 'f' and 'a' arguments take first. Only a wide character
// (16 bits) cannot double as a pointer: formats that could type a position twice ('$') and have a
// wide character ('c', 'C') are left out.
#include <sys/mman.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/string/format_calls.h"

namespace {

constexpr int64_t kMaxPositions = 40;
constexpr size_t kStorageBytes = 4096;

#define FUZZ_ARGS8(p) p, p, p, p, p, p, p, p
#define FUZZ_ARGS128(p)                                                                           \
    FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p),     \
        FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), \
        FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(p), FUZZ_ARGS8(floatingArgument())

double floatingArgument() {
    uint64_t bits = 0x10040;
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

char *storage() {
    static char *storage = [] {
        void *page = mmap(reinterpret_cast<void *>(0x10000), kStorageBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page == MAP_FAILED) {
            abort();
        }
        return static_cast<char *>(page) + 64;
    }();
    return storage;
}

struct FormatShape {
    bool acceptable;  // positions stay below kMaxPositions, so 128 arguments always suffice
    bool small;       // no number of more than 3 digits and few '*', so a growable run stays small
};

// Bounds the positions a format can reach: every '$' number, plus one per '%' and '*'.
FormatShape formatShape(const char *format) {
    int64_t largestDollar = 0, steps = 0, stars = 0;
    bool small = true;
    for (const char *cursor = format; *cursor != 0;) {
        if (*cursor < '0' || *cursor > '9') {
            steps += *cursor == '%' || *cursor == '*';
            stars += *cursor == '*';
            cursor++;
            continue;
        }
        const char *start = cursor;
        int64_t value = 0;
        for (; *cursor >= '0' && *cursor <= '9'; cursor++) {
            if (value < 1000000) {
                value = value * 10 + (*cursor - '0');
            }
        }
        if (cursor - start > 3) {
            small = false;
        }
        if (*cursor == '$' && value > largestDollar) {
            largestDollar = value;
        }
    }
    bool retyping = strchr(format, '$') != nullptr;
    bool wideCharacter = strchr(format, 'c') != nullptr || strchr(format, 'C') != nullptr;
    return {largestDollar + steps <= kMaxPositions && !(retyping && wideCharacter),
            small && stars <= 8};
}

void resetStorage() { memset(storage(), 0, 64); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) {
        return 0;
    }
    std::string format((const char *)data, size);
    FormatShape shape = formatShape(format.c_str());
    if (!shape.acceptable) {
        return 0;
    }
    char *argument = storage();
    char fixed[64];

    resetStorage();
    int32_t engine = TestFormat_Fixed(fixed, sizeof fixed, format.c_str(), FUZZ_ARGS128(argument));
    std::string fixedText(fixed, engine >= 0 ? strnlen(fixed, sizeof fixed) : 0);
    resetStorage();
    int32_t into = TestFormat_Into(fixed, sizeof fixed, format.c_str(), FUZZ_ARGS128(argument));
    if (into >= 0 && into != engine) {
        __builtin_trap();
    }
    resetStorage();
    if (TestFormat_Fixed(fixed, 0, format.c_str(), FUZZ_ARGS128(argument)) != engine) {
        __builtin_trap();
    }
    if (!shape.small) {
        return 0;
    }

    resetStorage();
    int32_t grown;
    char *text = TestFormat_Growable(&grown, format.c_str(), FUZZ_ARGS128(argument));
    if (grown != engine || (grown < 0) != (text == nullptr)) {
        __builtin_trap();
    }
    // A fixed buffer holds a prefix of the whole text.
    if (text != nullptr && memcmp(text, fixedText.data(), fixedText.size()) != 0) {
        __builtin_trap();
    }
    free(text);
    return 0;
}
