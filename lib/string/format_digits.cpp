// The format engine's digit writers: digits are written backwards from the end of the call's
// scratch area, decimal two at a time, and a value that fits in 32 bits takes 32-bit arithmetic.
#include "lib/string/format_internal.h"

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two hexadecimal digits of every byte, in both cases.
struct HexPairs {
    char lower[512];
    char upper[512];
};

constexpr HexPairs makeHexPairs() {
    HexPairs pairs{};
    for (int32_t byte = 0; byte < 256; byte++) {
        pairs.lower[2 * byte] = kLowerDigits[byte >> 4];
        pairs.lower[2 * byte + 1] = kLowerDigits[byte & 15];
        pairs.upper[2 * byte] = kUpperDigits[byte >> 4];
        pairs.upper[2 * byte + 1] = kUpperDigits[byte & 15];
    }
    return pairs;
}

constexpr HexPairs kHexPairs = makeHexPairs();

// Hexadecimal a byte at a time in the conversions' own digit sets.
template <typename Unsigned>
char *writeHexPairs(Unsigned value, char *end, const char *pairs) {
    while (value >= 0x100) {
        end -= 2;
        memcpy(end, pairs + 2 * (value & 0xFF), 2);
        value >>= 8;
    }
    if (value >= 0x10) {
        end -= 2;
        memcpy(end, pairs + 2 * value, 2);
    } else {
        *--end = pairs[2 * value + 1];
    }
    return end;
}

template <typename Unsigned>
char *writePowerOfTwo(Unsigned value, char *end, int32_t shift, const char *digitSet) {
    Unsigned mask = (static_cast<Unsigned>(1) << shift) - 1;
    do {
        *--end = digitSet[value & mask];
        value >>= shift;
    } while (value != 0);
    return end;
}

char *writePairs(uint32_t value, char *end) {
    while (value >= 100) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * value, 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

constexpr uint32_t kBlockValue = 100000000;  // eight decimal digits

constexpr uint64_t kPowersOfTen[] = {1ULL,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// Exactly eight digits of a value below kBlockValue, leading zeroes included. Its halves and their
// pairs do not wait on each other's divisions.
char *writeBlock(uint32_t value, char *end) {
    uint32_t high = value / 10000, low = value % 10000;
    memcpy(end - 2, kDigitPairs + 2 * (low % 100), 2);
    memcpy(end - 4, kDigitPairs + 2 * (low / 100), 2);
    memcpy(end - 6, kDigitPairs + 2 * (high % 100), 2);
    memcpy(end - 8, kDigitPairs + 2 * (high / 100), 2);
    return end - 8;
}

char *writeDecimal(uint32_t value, char *end) { return writePairs(value, end); }

// Eight-digit blocks in 32-bit arithmetic, all split off a value above 32 bits before any is
// written: their digits do not wait on the 64-bit divisions, as pairs taken off the whole value
// would.
char *writeDecimal(uint64_t value, char *end) {
    uint64_t upper = value / kBlockValue;
    uint32_t low = static_cast<uint32_t>(value % kBlockValue);
    if (upper <= 0xFFFFFFFFu) {
        return writePairs(static_cast<uint32_t>(upper), writeBlock(low, end));
    }
    uint32_t top = static_cast<uint32_t>(upper / kBlockValue);
    uint32_t middle = static_cast<uint32_t>(upper % kBlockValue);
    return writePairs(top, writeBlock(middle, writeBlock(low, end)));
}

// Grouping bytes give group sizes from the right; the last one repeats, 127 ends grouping.
template <typename Unsigned>
char *writeGrouped(Unsigned value, char *end, char separator, const char *grouping) {
    const unsigned char *groupSize = reinterpret_cast<const unsigned char *>(grouping);
    uint32_t counter = 0;
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
        counter++;
        if (value != 0 && counter == *groupSize && *groupSize != 127) {
            *--end = separator;
            counter = 0;
            if (groupSize[1] != 0) {
                groupSize++;
            }
        }
    } while (value != 0);
    return end;
}

template <typename Unsigned>
char *writeInStyle(Unsigned value, char *end, const DigitStyle &style) {
    if (style.base == 10) {
        return style.grouping != nullptr ? writeGrouped(value, end, style.separator, style.grouping)
                                         : writeDecimal(value, end);
    }
    if (style.base == 16 && style.digitSet == kLowerDigits) {
        return writeHexPairs(value, end, kHexPairs.lower);
    }
    if (style.base == 16 && style.digitSet == kUpperDigits) {
        return writeHexPairs(value, end, kHexPairs.upper);
    }
    if (style.base == 16) {
        return writePowerOfTwo(value, end, 4, style.digitSet);
    }
    if (style.base != 8) {
        CannotHappen();
    }
    end = writePowerOfTwo(value, end, 3, style.digitSet);
    if (style.leadingZero && *end != '0') {
        *--end = '0';
    }
    return end;
}

DigitStyle spelledStyle(int32_t base, bool leadingZero, const char *digitSet, bool group,
                        char separator, const char *grouping) {
    return DigitStyle{base, leadingZero, separator, digitSet, group ? grouping : nullptr};
}

}  // namespace

int64_t countDigits(uint64_t value, int32_t base) {
    if (value < 10) {
        return 1;
    }
    int32_t bits = 64 - __builtin_clzll(value);
    if (base == 16) {
        return (bits + 3) / 4;
    }
    // bits * log10(2), as 1233 / 4096, is the count of a power of two's digits less one.
    int32_t guess = bits * 1233 >> 12;
    return guess + (value >= kPowersOfTen[guess] ? 1 : 0);
}

char *writeDigits(uint64_t value, char *end, const DigitStyle &style) {
    if (value <= 0xFFFFFFFFu) {
        return writeInStyle(static_cast<uint32_t>(value), end, style);
    }
    return writeInStyle(value, end, style);
}

char *digitsU32(uint32_t value, char *end, int32_t base, bool leadingZero, const char *digitSet,
                bool group, char separator, const char *grouping) {
    return writeInStyle(value, end,
                        spelledStyle(base, leadingZero, digitSet, group, separator, grouping));
}

char *digitsU64(uint64_t value, char *end, int32_t base, bool leadingZero, const char *digitSet,
                bool group, char separator, const char *grouping) {
    return writeDigits(value, end,
                       spelledStyle(base, leadingZero, digitSet, group, separator, grouping));
}
