// What the files of the format engine share, and what only tests reach: the sink and its batch,
// the digit writers, the directive record and its grammar's fast path, the positional argument
// table. The helpers of the hot path are inline here so that every file gets them inlined.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/base/base.h"
#include "lib/string/format_tables.h"

constexpr int64_t kCountLimit = 2147483647;  // the longest output a call can count
constexpr int32_t kFrameCells = 8;           // positions 0..7 live in tables in the call's frame
constexpr int32_t kMaxPieces = 8;            // pieces of a batch
constexpr int32_t kCachedDirectives = 16;    // directives the positional scan keeps

// --- The sink and its batch (format_sink.cpp) ---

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

// Text queued but not yet delivered. A piece that fits in the sink is copied there at once, past
// its delivered length (staged); the others wait as pieces. Either way the sink's length, and so
// the text a failed call leaves, moves only when the batch is delivered, after 8 pieces at most.
struct PendingPieces {
    PendingPiece pieces[kMaxPieces];  // the pieces that wait, after the staged ones
    int32_t count;                    // waiting pieces
    int32_t total;                    // sum of their sizes
    int32_t staged;                   // bytes copied past the sink's length; only while none waits
    int32_t stagedCount;              // the pieces they came in
};

// Delivers the pieces of the batch into the sink; 0 on success, 1 (and sink->failed) when growing
// fails. The batch is left as it was, staged bytes included.
int FormatSink_Flush(FormatSink *sink, PendingPieces *pending);

// Grows a growable sink to hold needed bytes, terminator included; false (and sink->failed) when
// growing fails.
bool FormatSink_Reserve(FormatSink *sink, size_t needed);

// The first capacity of a growable sink: the format's length and terminator in 64-byte steps.
size_t FormatSink_InitialCapacity(const char *format);

// Delivers the batch, staged bytes first, unless the sink has failed, and empties it.
void PendingPieces_DeliverWaiting(PendingPieces *pending, FormatSink *sink);

// The usual batch was all staged: delivering it only moves the sink's length.
inline void PendingPieces_Deliver(PendingPieces *pending, FormatSink *sink) {
    if (pending->count != 0 || sink->failed) {
        PendingPieces_DeliverWaiting(pending, sink);
        return;
    }
    if (pending->staged != 0) {
        sink->length += static_cast<size_t>(pending->staged);
    }
    pending->staged = 0;
    pending->stagedCount = 0;
}

// Most pieces are a few bytes: two overlapping moves beat a call of memcpy. The usual sizes are
// told apart by three tests at most; one to three bytes go as first, middle and last byte.
inline void copyBytes(char *target, const char *source, size_t size) {
    if (size > 16) {
        if (size > 32) {
            memcpy(target, source, size);
            return;
        }
        memcpy(target, source, 16);
        memcpy(target + size - 16, source + size - 16, 16);
    } else if (size >= 8) {
        memcpy(target, source, 8);
        memcpy(target + size - 8, source + size - 8, 8);
    } else if (size >= 4) {
        memcpy(target, source, 4);
        memcpy(target + size - 4, source + size - 4, 4);
    } else if (size != 0) {
        target[0] = source[0];
        target[size / 2] = source[size / 2];
        target[size - 1] = source[size - 1];
    }
}

// Appends a piece that waits for the flush; a full batch is delivered at once.
inline void PendingPieces_Wait(PendingPieces *pending, FormatSink *sink, const char *bytes,
                               size_t size) {
    pending->pieces[pending->count++] = PendingPiece{bytes, size};
    pending->total += static_cast<int32_t>(size);
    if (pending->count + pending->stagedCount == kMaxPieces) {
        PendingPieces_Deliver(pending, sink);
    }
}

// Queues a piece that the next flush delivers whatever happens in between. It is copied at once
// when it fits, rather than read back from the batch at the flush: on some processors and code
// layouts that read-back of records stored a moment before fell into a lasting slow state of the
// load-store dependence prediction, a third slower.
inline void PendingPieces_Queue(PendingPieces *pending, FormatSink *sink, const char *bytes,
                                size_t size) {
    size_t staged = sink->length + static_cast<size_t>(pending->staged);
    if (pending->count != 0 || staged + size >= sink->capacity) {
        PendingPieces_Wait(pending, sink, bytes, size);
        return;
    }
    // The counts first: stores through the char pointer would make the compiler reload them.
    int32_t stagedCount = ++pending->stagedCount;
    pending->staged += static_cast<int32_t>(size);
    copyBytes(sink->buffer + staged, bytes, size);
    if (stagedCount == kMaxPieces) {
        PendingPieces_Deliver(pending, sink);
    }
}

inline bool FormatSink_Saturated(const FormatSink *sink) {
    return !sink->growable && sink->length + 1 >= sink->capacity;
}

// Queues amount bytes of a pad (kBlankPad or kZeroPad) in pieces of at most 16 bytes; none once a
// fixed buffer is full, where they would deliver nothing.
inline void PendingPieces_QueuePad(PendingPieces *pending, FormatSink *sink, const char *pad,
                                   int64_t amount) {
    for (; amount > 0 && !FormatSink_Saturated(sink); amount -= kPadPiece) {
        PendingPieces_Queue(pending, sink, pad,
                            static_cast<size_t>(amount < kPadPiece ? amount : kPadPiece));
    }
}

// --- The digit writers (format_digits.cpp) ---

// Writes the digits of value backwards, ending just before end; returns the first digit.
char *writeDigits(uint64_t value, char *end, const DigitStyle &style);

// How many digits writeDigits writes for value in base 10 or 16, without grouping.
int64_t countDigits(uint64_t value, int32_t base);

// The same with the style spelt out, for one width of value. Base 8, 10 or 16; grouping (base 10
// only) puts separator between groups sized by the grouping bytes.
char *digitsU32(uint32_t value, char *end, int32_t base, bool leadingZero, const char *digitSet,
                bool group, char separator, const char *grouping);
char *digitsU64(uint64_t value, char *end, int32_t base, bool leadingZero, const char *digitSet,
                bool group, char separator, const char *grouping);

// --- Directives (format_directive.cpp) ---

struct Directive {
    uint32_t flags;      // kFlag bits
    uint32_t modifiers;  // kMod bits
    int64_t width;       // 0 for none; a negative width from '*' has set kFlagLeft instead
    int64_t precision;   // -1 for none
    char conversion;     // 0 when the format ended inside the directive
    char sign;           // '-', '+', ' ' or 0
    bool usesStar;       // a width or precision came from an argument
    int64_t position;    // the last "n$" of the directive, 0 for none
};

inline constexpr Directive kEmptyDirective{0, 0, 0, -1, 0, 0, false, 0};

// The type table of one positional scan. It lives in frameTypes until a position of 8 or more.
struct PositionalArgs {
    int32_t frameTypes[kFrameCells];  // set to 0 at the start of the scan
    int32_t *types;                   // frameTypes, or the heap table that GrowTypes made
    int32_t typeCount;                // entries of types
    int32_t highest;                  // largest position typed so far, set by every typing
};

// Where the arguments of a directive come from: the scan types their positions, the engine reads
// them from the value table or the list. The position counter is shared by both passes' identical
// grammar.
struct ArgumentCursor {
    int64_t counter;         // position of the next argument-taking item; starts at 1
    PositionalArgs *scan;    // set during the scan, null while formatting
    const uint64_t *values;  // the value table while formatting
    int32_t highest;         // the highest position of the value table while formatting
    va_list *list;           // set instead of a table for a format without '$': read in order
    bool positionSeen;       // set by the grammar when it meets "n$"
};

// What the scan learnt of the format's first directives, so that the engine reads them only once.
struct DirectiveCache {
    struct Entry {
        const char *percent;  // the directive's '%'
        const char *next;     // the format after the directive
        Directive directive;  // as parsed; one that uses '*' is parsed again with the values
    } entries[kCachedDirectives];
    int32_t count;    // entries filled by the scan
    const char *end;  // the terminating zero when the scan cached every directive, or null
};

// nextPercent past a run of two bytes or more.
const char *nextPercentApart(const char *cursor);

// The next '%' at or after cursor, or the terminating zero.
inline const char *nextPercent(const char *cursor) {
    // Directives back to back, the end, or a one-byte separator between directives.
    if (*cursor == '%' || *cursor == 0) {
        return cursor;
    }
    if (cursor[1] == '%' || cursor[1] == 0) {
        return cursor + 1;
    }
    return nextPercentApart(cursor);
}

// The whole grammar of a directive, cursor just after its '%'. Returns the cursor after it, or
// null when it names a position outside 1..2147483647.
const char *Directive_ParseFull(const char *cursor, ArgumentCursor *arguments,
                                Directive *directive);

// The usual directive is a bare conversion letter; anything else takes the full grammar.
inline const char *Directive_Parse(const char *cursor, ArgumentCursor *arguments,
                                   Directive *directive) {
    *directive = kEmptyDirective;
    if (kCharTables.classes[static_cast<uint8_t>(*cursor)] != kClassConversion) {
        return Directive_ParseFull(cursor, arguments, directive);
    }
    directive->conversion = *cursor;
    directive->modifiers = conversionInfo(*cursor).addedModifiers;
    return cursor + 1;
}

// The type of the argument that the directive's conversion takes, kTypeNone for none.
inline int32_t Directive_Type(const Directive &directive) {
    const ConversionInfo &info = conversionInfo(directive.conversion);
    return directive.modifiers == info.addedModifiers
               ? kPlainTypes.types[static_cast<uint8_t>(directive.conversion)]
               : typeOfConversion(info, directive.modifiers);
}

// --- Arguments and the positional table (format_positional.cpp) ---

template <typename Floating>
uint64_t argumentBits(Floating value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One argument of the list, read as its type code says, in the low bytes of a cell.
// The list is always the call's own copy; the analyzer, starting inside a conversion,
// cannot see that copy and takes the list for uninitialised.
// NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
inline uint64_t readArgument(va_list *list, int32_t type) {
    // Tests rather than a jump table: its one indirect branch would see every kind in turn.
    ReadKind kind = kReadKinds[type];
    if (kind == kReadInt) {
        return static_cast<uint32_t>(va_arg(*list, int));
    }
    if (kind == kReadPointer) {
        return reinterpret_cast<uintptr_t>(va_arg(*list, void *));
    }
    if (kind == kReadInt64) {
        return static_cast<uint64_t>(va_arg(*list, long long));
    }
    if (kind == kReadWide) {
        return static_cast<uint16_t>(va_arg(*list, int));
    }
    if (kind == kReadDouble) {
        return argumentBits(va_arg(*list, double));
    }
    return argumentBits(va_arg(*list, long double));
}
// NOLINTEND(clang-analyzer-valist.Uninitialized)

inline bool validPosition(int64_t position) { return position >= 1 && position <= kCountLimit; }

// Returns with *types holding more than neededIndex entries (*size of them); new entries are 0.
void PositionalArgs_GrowTypes(int32_t neededIndex, int32_t **types, int32_t *size);

inline void PositionalArgs_Type(PositionalArgs *scan, int32_t position, int32_t type) {
    if (position >= scan->typeCount) {
        PositionalArgs_GrowTypes(position, &scan->types, &scan->typeCount);
    }
    scan->types[position] = type;
    if (position > scan->highest) {
        scan->highest = position;
    }
}

// Scans the format, learns the type of every argument position and copies the arguments out of
// args in position order. *values points at 8 cells on entry and at the filled table on return
// (a heap table, for the caller to free, when a position of 8 or more is used). Returns the highest
// position used, or -1 (reading no argument) when a position is outside 1..2147483647.
int32_t PositionalArgs_Build(const char *format, va_list args, uint64_t **values);

// The same, keeping what it learns of the first directives in cache.
int32_t PositionalArgs_BuildCached(const char *format, va_list args, uint64_t **values,
                                   DirectiveCache *cache);
