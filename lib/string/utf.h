// UTF-16 to UTF-8 conversion of wide strings, and the cut that keeps UTF-8 text whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Result codes of Utf16_ToUtf8.
enum : int32_t {
    kUtf16Done = 0,           // the whole source was converted
    kUtf16TruncatedPair = 1,  // the source ends with a high surrogate
    kUtf16OutputFull = 2,     // the next character does not fit in the output
    kUtf16LoneSurrogate = 3,  // an unpaired surrogate while they are not tolerated
};

// Converts from *source up to sourceEnd into *output up to outputEnd, advancing both cursors past
// whole characters only. Never allocates.
int32_t Utf16_ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd, bool tolerate);

// The same for a zero-terminated source, up to its terminator.
int32_t Utf16_ToUtf8Terminated(const char16_t **source, char **output, char *outputEnd,
                               bool tolerate);

// The UTF-8 length of the longest run of whole characters of a zero-terminated UTF-16 string that
// fits in limit bytes (negative: no limit), as Utf16_ToUtf8 would write it, with *units set to the
// UTF-16 units it takes. A high surrogate just before the terminator ends the run. -1 when an
// unpaired surrogate within the run is met while they are not tolerated.
int64_t Utf16_MeasureUtf8(const char16_t *string, int64_t limit, bool tolerate, size_t *units);

// A new UTF-8 copy of a zero-terminated UTF-16 string, at most limit bytes of whole characters
// (negative: no limit), followed by four zero bytes; the caller frees it. Null when memory runs
// out or an unpaired surrogate is met while they are not tolerated.
char *WideString_ToUtf8(const char16_t *string, int32_t limit);

// The length of text[0, length) cut back so that it does not end inside a UTF-8 character.
size_t Utf8_CutLength(const char *text, size_t length);

// Whether unpaired surrogates are encoded like other characters (true) or fail a conversion.
// The product only reads it; tests set it to false to check the strict conversion, then back.
extern bool tolerateLoneSurrogates;
