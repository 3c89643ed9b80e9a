// UTF-16 to UTF-8 conversion for the wide conversions of the format engine, and the UTF-8 cut that
// the bounded formatting applies when it truncates.
#include "lib/string/utf.h"

#include <cstdlib>
#include <cstring>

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
        if (source + 1 == sourceEnd)
            return kUtf16TruncatedPair;
        if (isLowSurrogate(source[1])) {
            *codePoint = 0x10000 + (unit - 0xD800) * 0x400 + (source[1] - 0xDC00u);
            *units = 2;
            return kUtf16Done;
        }
    }
    bool lone = isHighSurrogate(unit) || isLowSurrogate(unit);
    return lone && !tolerate ? kUtf16LoneSurrogate : kUtf16Done;
}

// Converts up to the first character that is not ASCII, or up to a full output.
void convertAsciiRun(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd) {
    const char16_t *from = *source;
    char *to = *output;
    while (from < sourceEnd && to < outputEnd && *from < 0x80)
        *to++ = (char)*from++;
    *source = from;
    *output = to;
}

// The byte budget of a conversion pass: what is wanted, capped at a non-negative limit.
size_t cappedBudget(size_t wanted, int32_t limit) {
    return limit >= 0 && (size_t)limit < wanted ? (size_t)limit : wanted;
}

}  // namespace

int32_t Utf16_ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd, bool tolerate) {
    for (;;) {
        convertAsciiRun(source, sourceEnd, output, outputEnd);
        if (*source == sourceEnd)
            return kUtf16Done;
        uint32_t codePoint;
        int32_t units;
        int32_t code = nextCodePoint(*source, sourceEnd, tolerate, &codePoint, &units);
        if (code != kUtf16Done)
            return code;
        int32_t length = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
        if (outputEnd - *output < length)
            return kUtf16OutputFull;
        unsigned char *bytes = (unsigned char *)*output;
        for (int32_t index = length - 1; index > 0; index--) {
            bytes[index] = (unsigned char)(0x80 | (codePoint & 0x3F));
            codePoint >>= 6;
        }
        bytes[0] = (unsigned char)(kUtf8LeadMarks[length] | codePoint);
        *output += length;
        *source += units;
    }
}

char *WideString_ToUtf8(const char16_t *string, int32_t limit) {
    size_t units = 0;
    while (string[units] != 0)
        units++;
    size_t budget = cappedBudget(units * 2, limit);
    char *buffer = (char *)malloc(budget + 4);
    if (buffer == nullptr)
        return nullptr;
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
            NOT_IMPLEMENTED();
        }
        // A full output at the limit holds the longest run of whole characters within it.
        if (!full || (limit >= 0 && budget == (size_t)limit)) {
            memset(output, 0, 4);
            return buffer;
        }
        budget = cappedBudget(budget * 2, limit);
        char *grown = (char *)realloc(buffer, budget + 4);
        if (grown == nullptr) {
            free(buffer);
            return nullptr;
        }
        buffer = grown;
    }
}

size_t Utf8_CutLength(const char *text, size_t length) {
    if (length == 0)
        return 0;
    const unsigned char *bytes = (const unsigned char *)text;
    size_t lead = length - 1;
    while (lead > 0 && (bytes[lead] & 0xC0) == 0x80)
        lead--;
    if (bytes[lead] < 0x80)
        return length;
    size_t announced = length - lead;
    if (announced >= 8)
        return lead;
    // The top announced + 1 bits must be announced ones followed by a zero.
    unsigned mask = (0xFFu << (7 - announced)) & 0xFF;
    unsigned pattern = (0xFFu << (8 - announced)) & 0xFF;
    return (bytes[lead] & mask) == pattern ? length : lead;
}
