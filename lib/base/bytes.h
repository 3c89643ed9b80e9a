// A byte search eight bytes at a time and a copy sixteen at a time, inline. Header only.
//
// Under Wine the C runtime's memchr and strlen go byte by byte, and a call of its memcpy costs
// about as much as copying a whole log line inline: they were the dearest steps of a log call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The first byte equal to target among length bytes, or null.
inline const char *Memory_FindByte(const char *bytes, size_t length, char target) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const uint64_t pattern = kOnes * static_cast<unsigned char>(target);
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= length; at += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        word ^= pattern;
        if (((word - kOnes) & ~word & kHighBits) != 0) {
            break;
        }
    }
    for (; at < length; ++at) {
        if (bytes[at] == target) {
            return bytes + at;
        }
    }
    return nullptr;
}

// Copies length bytes without a call: up to 32 bytes in two overlapping moves (the usual sizes told
// apart by three tests at most; one to three bytes as first, middle and last byte), more in
// sixteen-byte moves, the last one overlapping the one before. Writes nothing outside
// [target, target + length).
inline void Memory_Copy(void *target, const void *source, size_t length) {
    auto *to = static_cast<char *>(target);
    const auto *from = static_cast<const char *>(source);
    if (length > 16) {
        if (length <= 32) {
            __builtin_memcpy(to, from, 16);
        } else {
            for (size_t at = 0; at + 16 < length; at += 16) {
                __builtin_memcpy(to + at, from + at, 16);
                // Hides the index from the compiler, which would make the loop a memcpy call again.
                __asm__("" : "+r"(at));
            }
        }
        __builtin_memcpy(to + length - 16, from + length - 16, 16);
    } else if (length >= 8) {
        __builtin_memcpy(to, from, 8);
        __builtin_memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        __builtin_memcpy(to, from, 4);
        __builtin_memcpy(to + length - 4, from + length - 4, 4);
    } else if (length > 0) {
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}
