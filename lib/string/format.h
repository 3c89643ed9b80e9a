// The format engine: printf-style formatting into a fixed or a growable buffer, its positional
// argument table and the UTF-16 to UTF-8 conversion of wide strings.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Where the text of one call goes. A fixed sink never holds more than capacity - 1 delivered bytes;
// a growable one has capacity >= length + 1 after every flush.
struct FormatSink {
    bool growable;    // set at the start of a call: the caller passed no buffer
    bool failed;      // set by a failed growth or conversion; the call then returns -1
    char *buffer;     // the caller's buffer, or the engine's heap buffer
    size_t capacity;  // bytes, terminator included
    size_t length;    // bytes delivered so far, terminator not counted
};

struct PendingPiece {
    const char *bytes;
    size_t size;
};

// Text queued but not yet delivered; nothing is copied until the batch is flushed.
struct PendingPieces {
    PendingPiece pieces[8];
    int32_t count;
    int32_t total;  // sum of the piece sizes
};

// Formats into *buffer (a fixed buffer of capacity bytes) or, when *buffer is null, into a new heap
// buffer stored in *buffer on success. Returns the length of the complete output, also when a fixed
// buffer cut it, or -1 on failure. Grouping and separator come from the current locale.
int32_t FormatEngine_Format(char **buffer, size_t capacity, const char *format, va_list args);
int32_t FormatEngine_FormatLocale(char **buffer, const char *grouping, char thousandsSep,
                                  size_t capacity, const char *format, va_list args);

// Delivers the batch into the sink; 0 on success, 1 (and sink->failed) when growing fails.
// The batch is left as it was.
int FormatSink_Flush(FormatSink *sink, PendingPieces *pending);

// Write the digits of value backwards, ending just before end; return the first digit. Base 8, 10
// or 16; grouping (base 10 only) puts separator between groups sized by the grouping bytes.
char *FormatEngine_DigitsU32(uint32_t value, char *end, int32_t base, bool leadingZero,
                             const char *digitSet, bool group, char separator,
                             const char *grouping);
char *FormatEngine_DigitsU64(uint64_t value, char *end, int32_t base, bool leadingZero,
                             const char *digitSet, bool group, char separator,
                             const char *grouping);

// The length of text[0, length) cut back so that it does not end inside a UTF-8 character.
size_t Utf8_CutLength(const char *text, size_t length);

// Scans the format, learns the type of every argument position and copies the arguments out of
// args in position order. *values points at 8 cells on entry and at the filled table on return
// (a heap table, for the caller to free, when a position of 8 or more is used). Returns the highest
// position used, or -1 (reading no argument) when a position is outside 1..2147483647.
int32_t PositionalArgs_Build(const char *format, va_list args, uint64_t **values);

// Returns with *types holding more than neededIndex entries (*size of them); new entries are 0.
void PositionalArgs_GrowTypes(int32_t neededIndex, int32_t **types, int32_t *size);

// Result codes of Utf16_ToUtf8.
enum : int32_t {
    UTF16_DONE = 0,            // the whole source was converted
    UTF16_TRUNCATED_PAIR = 1,  // the source ends with a high surrogate
    UTF16_OUTPUT_FULL = 2,     // the next character does not fit in the output
    UTF16_LONE_SURROGATE = 3,  // an unpaired surrogate while they are not tolerated
};

// Converts from *source up to sourceEnd into *output up to outputEnd, advancing both cursors past
// whole characters only. Never allocates.
int32_t Utf16_ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd, bool tolerate);

// A new UTF-8 copy of a zero-terminated UTF-16 string, at most limit bytes of whole characters
// (negative: no limit), followed by four zero bytes; the caller frees it. Null when memory runs
// out or an unpaired surrogate is met while they are not tolerated.
char *WideString_ToUtf8(const char16_t *string, int32_t limit);

// Whether unpaired surrogates are encoded like other characters (true) or fail a conversion.
// Only read by the library; nothing in this system changes it.
extern bool tolerateLoneSurrogates;
