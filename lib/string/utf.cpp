// UTF-16 to UTF-8 conversion for the wide conversions of the format engine, and the UTF-8 cut that
// the bounded formatting applies when it truncates.
#include "lib/string/utf.h"

#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "lib/base/base.h"

bool tolerateLoneSurrogates = true;

namespace {

constexpr uint8_t kUtf8LeadMarks[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point at *source and the units it takes, or a result code when it cannot be taken.
int32_t nextCodePoint(const char16_t *source, const char16_t *sourceEnd, bool tolerate,
                      uint32_t *codePoint, int32_t *units) {
    uint32_t unit = source[0];
    *codePoint = unit;
    *units = 1;
    if (isHighSurrogate(unit)) {
        if (source + 1 == sourceEnd) {
            return kUtf16TruncatedPair;
        }
        if (isLowSurrogate(source[1])) {
            *codePoint = 0x10000 + (unit - 0xD800) * 0x400 + (source[1] - 0xDC00u);
            *units = 2;
            return kUtf16Done;
        }
    }
    bool lone = isHighSurrogate(unit) || isLowSurrogate(unit);
    return lone && !tolerate ? kUtf16LoneSurrogate : kUtf16Done;
}

int32_t utf8Length(uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

#ifdef __SSE2__
// Eight units at a time: the byte mask (two bits a unit) of the units that are zero or not ASCII.
inline uint32_t stopUnits(__m128i units) {
    __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
    __m128i ascii = _mm_cmpeq_epi16(high, _mm_setzero_si128());
    __m128i zero = _mm_cmpeq_epi16(units, _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(zero, ascii))) ^ 0xFFFF;
}
#endif

// The ASCII units from source, at most limit of them, up to a zero or other unit. Whole aligned
// blocks are read, which never cross a page but may read past the terminator, so the address
// sanitizer must not watch them.
__attribute__((no_sanitize("address"))) size_t asciiUnits(const char16_t *source, uint64_t limit) {
    const char16_t *from = source;
#ifdef __SSE2__
    uintptr_t offset = reinterpret_cast<uintptr_t>(from) & 15;  // even: units are aligned
    const char *block = reinterpret_cast<const char *>(from) - offset;
    uint32_t stops =
        stopUnits(_mm_load_si128(reinterpret_cast<const __m128i *>(block))) & (0xFFFFu << offset);
    while (stops == 0 &&
           static_cast<uint64_t>(block + 16 - reinterpret_cast<const char *>(source)) / 2 < limit) {
        block += 16;
        stops = stopUnits(_mm_load_si128(reinterpret_cast<const __m128i *>(block)));
    }
    from = stops != 0 ? reinterpret_cast<const char16_t *>(block + __builtin_ctz(stops))
                      : reinterpret_cast<const char16_t *>(block + 16);
#endif
    while (static_cast<uint64_t>(from - source) < limit && *from != 0 && *from < 0x80) {
        from++;
    }
    size_t count = static_cast<size_t>(from - source);
    return count < limit ? count : static_cast<size_t>(limit);
}

// Converts up to the first character that is not ASCII, or up to a full output.
void convertAsciiRun(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd) {
    const char16_t *from = *source;
    char *to = *output;
#ifdef __SSE2__
    while (sourceEnd - from >= 8 && outputEnd - to >= 8) {
        __m128i units;
        memcpy(&units, from, sizeof units);
        if (stopUnits(units) != 0) {
            break;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_packus_epi16(units, units));
        from += 8;
        to += 8;
    }
    // The last few units again as the end of a block of eight, overlapping what was just written.
    size_t remain = static_cast<size_t>(sourceEnd - from);
    if (remain != 0 && remain < 8 && from - *source >= static_cast<ptrdiff_t>(8 - remain) &&
        outputEnd - to >= static_cast<ptrdiff_t>(remain)) {
        __m128i units;
        memcpy(&units, sourceEnd - 8, sizeof units);
        if (stopUnits(units) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(to + remain - 8),
                             _mm_packus_epi16(units, units));
            from += remain;
            to += remain;
        }
    }
#endif
    while (from < sourceEnd && to < outputEnd && *from < 0x80) {
        *to++ = static_cast<char>(*from++);
    }
    *source = from;
    *output = to;
}

#ifdef __SSE2__
// The low count bytes of bytes (little-endian), count at most 8, in two overlapping stores.
inline void storeLowBytes(char *target, uint64_t bytes, size_t count) {
    if (count == 8) {
        memcpy(target, &bytes, 8);
    } else if (count >= 4) {
        uint32_t low = static_cast<uint32_t>(bytes),
                 high = static_cast<uint32_t>(bytes >> (8 * (count - 4)));
        memcpy(target, &low, 4);
        memcpy(target + count - 4, &high, 4);
    } else if (count >= 2) {
        uint16_t low = static_cast<uint16_t>(bytes),
                 high = static_cast<uint16_t>(bytes >> (8 * (count - 2)));
        memcpy(target, &low, 2);
        memcpy(target + count - 2, &high, 2);
    } else if (count == 1) {
        *target = static_cast<char>(bytes);
    }
}
#endif

// The ASCII run of a zero-terminated source converted in one pass, up to its first zero or other
// unit or a full output: each aligned block of eight units is read once, tested and packed, and
// only its converted bytes are stored. Like asciiUnits it reads whole aligned blocks.
__attribute__((no_sanitize("address"))) void convertAsciiTerminated(const char16_t **source,
                                                                    char **output,
                                                                    char *outputEnd) {
    const char16_t *from = *source;
    char *to = *output;
#ifdef __SSE2__
    size_t skipped =
        (reinterpret_cast<uintptr_t>(from) & 15) / 2;  // units of the first block before the source
    for (const char *block = reinterpret_cast<const char *>(from - skipped);;
         block += 16, skipped = 0) {
        __m128i units = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
        uint32_t stops = stopUnits(units) >> (2 * skipped);
        size_t whole = 8 - skipped;
        size_t count = stops != 0 ? static_cast<size_t>(__builtin_ctz(stops)) / 2 : whole;
        if (count > static_cast<size_t>(outputEnd - to)) {
            count = static_cast<size_t>(outputEnd - to);
        }
        uint64_t packed;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(&packed), _mm_packus_epi16(units, units));
        storeLowBytes(to, packed >> (8 * skipped), count);
        from += count;
        to += count;
        if (count != whole) {
            break;
        }
    }
#endif
    while (to < outputEnd && *from != 0 && *from < 0x80) {
        *to++ = static_cast<char>(*from++);
    }
    *source = from;
    *output = to;
}

// The byte budget of a conversion pass: what is wanted, capped at a non-negative limit.
size_t cappedBudget(size_t wanted, int32_t limit) {
    return limit >= 0 && static_cast<size_t>(limit) < wanted ? static_cast<size_t>(limit) : wanted;
}

// Converts the character at *source, which the ASCII run stopped at: a character that is not ASCII,
// or one that did not fit.
int32_t convertCharacter(const char16_t **source, const char16_t *sourceEnd, char **output,
                         char *outputEnd, bool tolerate) {
    uint32_t codePoint;
    int32_t units;
    int32_t code = nextCodePoint(*source, sourceEnd, tolerate, &codePoint, &units);
    if (code != kUtf16Done) {
        return code;
    }
    int32_t length = utf8Length(codePoint);
    if (outputEnd - *output < length) {
        return kUtf16OutputFull;
    }
    unsigned char *bytes = reinterpret_cast<unsigned char *>(*output);
    for (int32_t index = length - 1; index > 0; index--) {
        bytes[index] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    bytes[0] = static_cast<unsigned char>(kUtf8LeadMarks[length] | codePoint);
    *output += length;
    *source += units;
    return kUtf16Done;
}

}  // namespace

int32_t Utf16_ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd, bool tolerate) {
    for (;;) {
        convertAsciiRun(source, sourceEnd, output, outputEnd);
        if (*source == sourceEnd) {
            return kUtf16Done;
        }
        int32_t code = convertCharacter(source, sourceEnd, output, outputEnd, tolerate);
        if (code != kUtf16Done) {
            return code;
        }
    }
}

int32_t Utf16_ToUtf8Terminated(const char16_t **source, char **output, char *outputEnd,
                               bool tolerate) {
    for (;;) {
        convertAsciiTerminated(source, output, outputEnd);
        if (**source == 0) {
            return kUtf16Done;
        }
        // The terminator ends the source right after a high surrogate.
        const char16_t *characterEnd = *source + ((*source)[1] == 0 ? 1 : 2);
        int32_t code = convertCharacter(source, characterEnd, output, outputEnd, tolerate);
        if (code != kUtf16Done) {
            return code;
        }
    }
}

int64_t Utf16_MeasureUtf8(const char16_t *string, int64_t limit, bool tolerate, size_t *units) {
    uint64_t room = limit < 0 ? UINT64_MAX : static_cast<uint64_t>(limit);
    const char16_t *source = string;
    uint64_t bytes = 0;
    for (;;) {
        size_t ascii = asciiUnits(source, room - bytes);
        source += ascii;
        bytes += ascii;
        if (*source == 0) {
            break;
        }
        uint32_t codePoint;
        int32_t taken;
        // Past the terminator nothing is read: a high surrogate before it is a truncated pair.
        int32_t code =
            nextCodePoint(source, source + (source[1] == 0 ? 1 : 2), tolerate, &codePoint, &taken);
        if (code == kUtf16TruncatedPair && tolerate) {
            break;
        }
        if (code != kUtf16Done) {
            return -1;
        }
        uint32_t length = static_cast<uint32_t>(utf8Length(codePoint));
        if (room - bytes < length) {
            break;
        }
        bytes += length;
        source += taken;
    }
    *units = static_cast<size_t>(source - string);
    return static_cast<int64_t>(bytes);
}

char *WideString_ToUtf8(const char16_t *string, int32_t limit) {
    size_t units = 0;
    while (string[units] != 0) {
        units++;
    }
    size_t budget = cappedBudget(units * 2, limit);
    char *buffer = static_cast<char *>(malloc(budget + 4));
    if (buffer == nullptr) {
        return nullptr;
    }
    for (;;) {
        const char16_t *source = string;
        char *output = buffer;
        int32_t code =
            Utf16_ToUtf8(&source, string + units, &output, buffer + budget, tolerateLoneSurrogates);
        bool full = code == kUtf16OutputFull;
        if (code == kUtf16TruncatedPair || code == kUtf16LoneSurrogate) {
            if (!tolerateLoneSurrogates) {
                free(buffer);
                return nullptr;
            }
        } else if (code != kUtf16Done && !full) {
            // Null means only out of memory or a strict surrogate: a result code added later stops.
            NOT_IMPLEMENTED();
        }
        // A full output at the limit holds the longest run of whole characters within it.
        if (!full || (limit >= 0 && budget == static_cast<size_t>(limit))) {
            memset(output, 0, 4);
            return buffer;
        }
        budget = cappedBudget(budget * 2, limit);
        char *grown = static_cast<char *>(realloc(buffer, budget + 4));
        if (grown == nullptr) {
            free(buffer);
            return nullptr;
        }
        buffer = grown;
    }
}

size_t Utf8_CutLength(const char *text, size_t length) {
    if (length == 0) {
        return 0;
    }
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t lead = length - 1;
    while (lead > 0 && (bytes[lead] & 0xC0) == 0x80) {
        lead--;
    }
    if (bytes[lead] < 0x80) {
        return length;
    }
    size_t announced = length - lead;
    if (announced >= 8) {
        return lead;
    }
    // The top announced + 1 bits must be announced ones followed by a zero.
    unsigned mask = (0xFFu << (7 - announced)) & 0xFF;
    unsigned pattern = (0xFFu << (8 - announced)) & 0xFF;
    return (bytes[lead] & mask) == pattern ? length : lead;
}
