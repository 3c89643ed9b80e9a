// The format engine's call. A format that names positions ("n$", learnt from its first directive
// or, rarely, a later one) is first scanned whole (PositionalArgs_Build) so that all arguments,
// also widths and precisions from '*', are read by position from one value table; any other format
// uses each argument once, in order, and reads it straight from the list, which comes to the same.
// The output goes through the sink's batch (format_sink), which each conversion's flush delivers;
// a field that fits is written straight into the buffer as one staged piece.
#include "lib/string/format.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <type_traits>

#include "lib/string/format_internal.h"
#include "lib/string/utf.h"

namespace {

// Everything of one call of the engine.
struct FormatCall {
    FormatSink sink;
    PendingPieces pending;
    int64_t count;             // length of the whole output so far, delivered or not
    const char *literal;       // the literal run that waits for its directive's output
    size_t literalSize;        // its length, 0 for none
    ArgumentCursor arguments;  // the value table and the position counter
    const char *grouping;      // the grouping in force, never empty; null until first needed
    char separator;            // the thousands separator, set with grouping
    uint64_t frameValues[kFrameCells];  // the value table for positions up to 7
    va_list list;                       // the arguments of a format without '$', read in order
    DirectiveCache cache;               // filled by the scan, read by the formatting pass
    bool restartPositional;             // set when a directive after the first names a position
    char scratch[100];                  // digits from its end; the bytes of one character
};

// The literal run before a directive waits until the directive has output, and so a flush right
// after it: a directive that fails must leave a fixed buffer untouched past the text delivered.
void queueWaitingLiteral(FormatCall *call) {
    PendingPieces_Queue(&call->pending, &call->sink, call->literal, call->literalSize);
    call->literalSize = 0;
}

inline void queue(FormatCall *call, const char *bytes, size_t size) {
    if (call->literalSize != 0) {
        queueWaitingLiteral(call);
    }
    PendingPieces_Queue(&call->pending, &call->sink, bytes, size);
}

inline void queuePad(FormatCall *call, const char *pad, int64_t amount) {
    if (amount <= 0) {
        return;
    }
    if (call->literalSize != 0) {
        queueWaitingLiteral(call);
    }
    PendingPieces_QueuePad(&call->pending, &call->sink, pad, amount);
}

bool queueLiteral(FormatCall *call, const char *text, size_t length) {
    if (length == 0) {
        return true;
    }
    if (call->count + static_cast<int64_t>(length) > kCountLimit) {
        return false;
    }
    if (call->literalSize != 0) {
        // No flush has delivered the first run: the directive between them had no output and
        // was an 'n' or the last conversion.
        PendingPieces_Wait(&call->pending, &call->sink, call->literal, call->literalSize);
    }
    call->literal = text;
    call->literalSize = length;
    call->count += static_cast<int64_t>(length);
    // As the last piece of a batch it is delivered at once, whatever follows.
    if (call->pending.count + call->pending.stagedCount == kMaxPieces - 1) {
        queueWaitingLiteral(call);
    }
    return true;
}

void deliver(FormatCall *call) {
    if (call->literalSize != 0) {
        queueWaitingLiteral(call);
    }
    PendingPieces_Deliver(&call->pending, &call->sink);
}

// Copies the literal run that waits at target, the start of a room. Staged text before it takes
// the run into its batch; with none the run is delivered with the field after it.
inline char *takeLiteral(FormatCall *call, char *target) {
    size_t literal = call->literalSize;
    copyBytes(target, call->literal, literal);
    call->literalSize = 0;
    if (call->pending.staged != 0) {
        call->pending.staged += static_cast<int32_t>(literal);
    }
    return target + literal;
}

// fieldRoom without room after the staged text: the run goes in pieces first. A growable sink is
// grown (its batch delivered) so that it always has room, unless growing fails.
__attribute__((noinline)) char *fieldRoomApart(FormatCall *call, int64_t size) {
    FormatSink &sink = call->sink;
    if (call->literalSize != 0) {
        queueWaitingLiteral(call);
    }
    if (!sink.growable) {
        return nullptr;
    }
    PendingPieces_Deliver(&call->pending, &sink);
    if (sink.failed || !FormatSink_Reserve(&sink, sink.length + static_cast<size_t>(size) + 1)) {
        return nullptr;
    }
    // A growable sink has had its buffer since the call began; the analyzer cannot see that.
    if (sink.buffer == nullptr) {
        CannotHappen();
    }
    return sink.buffer + sink.length;
}

// Room for a whole field of size bytes straight after the staged text and the literal run before
// it, which is copied there first; null when pieces wait or a fixed buffer is too near its end:
// the run and the field then go in pieces.
__attribute__((always_inline)) inline char *fieldRoom(FormatCall *call, int64_t size) {
    const FormatSink &sink = call->sink;
    const PendingPieces &pending = call->pending;
    size_t staged = sink.length + static_cast<size_t>(pending.staged);
    if (pending.count == 0 &&
        staged + call->literalSize + static_cast<size_t>(size) < sink.capacity) {
        return takeLiteral(call, sink.buffer + staged);
    }
    return fieldRoomApart(call, size);
}

// The field that fieldRoom made room for is written up to end. With nothing else staged or
// waiting it is delivered at once, as the flush after its conversion would: nothing can fail in
// between. Else it counts as one staged piece.
inline void fieldWritten(FormatCall *call, const char *end) {
    FormatSink &sink = call->sink;
    PendingPieces &pending = call->pending;
    if (pending.staged == 0 && pending.count == 0) {
        sink.length = static_cast<size_t>(end - sink.buffer);
        return;
    }
    int32_t stagedCount = ++pending.stagedCount;
    pending.staged = static_cast<int32_t>(end - (sink.buffer + sink.length));
    if (stagedCount == kMaxPieces) {
        PendingPieces_Deliver(&pending, &sink);
    }
}

// How a field is laid out around its body.
struct FieldLayout {
    int64_t leadingBlanks;   // right-justified padding
    int64_t leadingZeroes;   // '0' padding and the zeroes up to the precision
    int64_t trailingBlanks;  // left-justified padding
    char sign;               // 0 for none
    char prefix;             // 'x' or 'X' for "0x" or "0X", 0 for none
    int64_t size;            // the whole field
};

FieldLayout layoutOf(const Directive *directive, size_t bodySize, int64_t minDigits, char prefix) {
    int64_t zeroes =
        minDigits > static_cast<int64_t>(bodySize) ? minDigits - static_cast<int64_t>(bodySize) : 0;
    int64_t content =
        static_cast<int64_t>(bodySize) + zeroes + (directive->sign ? 1 : 0) + (prefix ? 2 : 0);
    int64_t padding = directive->width > content ? directive->width - content : 0;
    bool left = (directive->flags & kFlagLeft) != 0;
    bool zero = !left && (directive->flags & kFlagZero) != 0;
    return FieldLayout{left || zero ? 0 : padding,
                       zeroes + (zero ? padding : 0),
                       left ? padding : 0,
                       directive->sign,
                       prefix,
                       content + padding};
}

// Most pads are short or none: a copy from the pad text beats a call of memset.
inline char *writePad(char *target, const char *pad, int64_t amount) {
    if (amount == 0) {
        return target;
    }
    if (amount <= kPadPiece) {
        copyBytes(target, pad, static_cast<size_t>(amount));
    } else {
        memset(target, pad[0], static_cast<size_t>(amount));
    }
    return target + amount;
}

// Writes what comes before the body; returns where the body goes.
__attribute__((always_inline)) inline char *writeFieldHead(char *target,
                                                           const FieldLayout &layout) {
    target = writePad(target, kBlankPad, layout.leadingBlanks);
    if (layout.sign) {
        *target++ = layout.sign;
    }
    if (layout.prefix) {
        target[0] = '0';
        target[1] = layout.prefix;
        target += 2;
    }
    return writePad(target, kZeroPad, layout.leadingZeroes);
}

// The sign as text that outlives the directive: the batch may be flushed after it.
const char *signText(char sign) { return sign == '-' ? "-" : sign == '+' ? "+" : " "; }

// Near the end of a fixed buffer: the head as pieces.
void queueFieldHead(FormatCall *call, const FieldLayout &layout) {
    queuePad(call, kBlankPad, layout.leadingBlanks);
    if (layout.sign) {
        queue(call, signText(layout.sign), 1);
    }
    if (layout.prefix) {
        queue(call, layout.prefix == 'x' ? "0x" : "0X", 2);
    }
    queuePad(call, kZeroPad, layout.leadingZeroes);
}

// Puts a field in the sink: straight into the buffer when it has room, else in pieces. Body
// writes its bytes at a target (returning the end) or queues them.
template <typename Body>
bool putField(FormatCall *call, const FieldLayout &layout, const Body &body) {
    if (call->count + layout.size > kCountLimit) {
        return false;
    }
    call->count += layout.size;
    char *target = fieldRoom(call, layout.size);
    if (target == nullptr) {
        queueFieldHead(call, layout);
        body.queue(call);
        queuePad(call, kBlankPad, layout.trailingBlanks);
        return true;
    }
    char *end = layout.size == static_cast<int64_t>(body.size)
                    ? body.write(target)
                    : writePad(body.write(writeFieldHead(target, layout)), kBlankPad,
                               layout.trailingBlanks);
    fieldWritten(call, end);
    return true;
}

struct ByteBody {
    const char *bytes;
    size_t size;
    char *write(char *target) const {
        copyBytes(target, bytes, size);
        return target + size;
    }
    void queue(FormatCall *call) const {
        if (size != 0) {
            ::queue(call, bytes, size);
        }
    }
};

// One conversion's field: pads, sign, prefix, zeroes up to minDigits, the body.
__attribute__((noinline)) bool assembleField(FormatCall *call, const Directive *directive,
                                             const char *body, size_t size, int64_t minDigits,
                                             char prefix) {
    return putField(call, layoutOf(directive, size, minDigits, prefix), ByteBody{body, size});
}

// Most fields are the bare body.
__attribute__((always_inline)) inline bool assemble(FormatCall *call, const Directive *directive,
                                                    const char *body, size_t size,
                                                    int64_t minDigits, char prefix) {
    if (directive->width != 0 || directive->sign != 0 || prefix != 0 ||
        minDigits > static_cast<int64_t>(size)) {
        return assembleField(call, directive, body, size, minDigits, prefix);
    }
    if (call->count + static_cast<int64_t>(size) > kCountLimit) {
        return false;
    }
    call->count += static_cast<int64_t>(size);
    char *target = fieldRoom(call, static_cast<int64_t>(size));
    if (target == nullptr) {
        ByteBody{body, size}.queue(call);
        return true;
    }
    copyBytes(target, body, size);
    fieldWritten(call, target + size);
    return true;
}

// type: how the directive's argument is read from the list, when the format has no table.
__attribute__((always_inline)) inline uint64_t takeArgument(FormatCall *call, int32_t type) {
    ArgumentCursor &arguments = call->arguments;
    int64_t position = arguments.counter++;
    if (arguments.list != nullptr) {
        return readArgument(arguments.list, type);
    }
    // The scan validated every position this pass can reach.
    if (position < 1 || position > arguments.highest) {
        CannotHappen();
    }
    return arguments.values[position];
}

int32_t integerBits(uint32_t modifiers) {
    if (modifiers & kModAny64) {
        return 64;
    }
    if (modifiers & kModAny32) {
        return 32;
    }
    if (modifiers & kModShort) {
        return 16;
    }
    return (modifiers & kModChar) ? 8 : 32;
}

// The magnitude of an argument cell at the modifier's width; sets *negative for a negative value.
uint64_t integerMagnitude(uint64_t cell, int32_t bits, bool isSigned, bool *negative) {
    *negative = false;
    if (bits == 64) {
        *negative = isSigned && static_cast<int64_t>(cell) < 0;
        return *negative ? 0 - cell : cell;
    }
    int32_t shift = 32 - bits;
    uint32_t raw = static_cast<uint32_t>(cell) << shift;
    uint32_t value =
        isSigned ? static_cast<uint32_t>(static_cast<int32_t>(raw) >> shift) : raw >> shift;
    *negative = isSigned && static_cast<int32_t>(value) < 0;
    return *negative ? static_cast<uint32_t>(0U - value) : value;
}

// The current locale is asked only when a conversion groups: most calls never need it.
void loadGrouping(FormatCall *call) {
    if (call->grouping != nullptr) {
        return;
    }
    const struct lconv *conventions = localeconv();
    call->grouping = conventions->grouping[0] == 0 ? kNoGrouping : conventions->grouping;
    call->separator = conventions->thousands_sep[0];
}

// The conversion's own digit style, or *custom adjusted for '#' (octal) and '\'' (decimal).
const DigitStyle *integerStyle(FormatCall *call, const ConversionInfo &info, bool alternate,
                               bool group, DigitStyle *custom) {
    const DigitStyle *style = &kDigitStyles[info.style];
    if (!alternate && !group) {
        return style;
    }
    *custom = *style;
    custom->leadingZero = alternate;
    if (group) {
        loadGrouping(call);
        custom->grouping = call->grouping;
        custom->separator = call->separator;
    }
    return custom;
}

char signOf(const Directive *directive, bool isSigned, bool negative) {
    if (negative) {
        return '-';
    }
    if (!isSigned) {
        return 0;
    }
    if (directive->flags & kFlagPlus) {
        return '+';
    }
    return (directive->flags & kFlagBlank) ? ' ' : 0;
}

// The usual bare decimal or hexadecimal number, counted first and written straight into the room:
// a copy from the scratch area would load its digits wider than they were stored, which waits.
bool putBareNumber(FormatCall *call, uint64_t magnitude, const DigitStyle &style) {
    int64_t size = countDigits(magnitude, style.base);
    if (call->count + size > kCountLimit) {
        return false;
    }
    call->count += size;
    char *target = fieldRoom(call, size);
    if (target == nullptr) {
        char *end = call->scratch + sizeof call->scratch;
        queue(call, writeDigits(magnitude, end, style), static_cast<size_t>(size));
        return true;
    }
    writeDigits(magnitude, target + size, style);
    fieldWritten(call, target + size);
    return true;
}

bool convertInteger(FormatCall *call, Directive *directive, const ConversionInfo &info) {
    bool negative;
    uint64_t magnitude =
        integerMagnitude(takeArgument(call, Directive_Type(*directive)),
                         integerBits(directive->modifiers), info.isSigned, &negative);
    directive->sign = signOf(directive, info.isSigned, negative);
    int32_t base = kDigitStyles[info.style].base;
    bool alternate = (directive->flags & kFlagAlternate) != 0 && info.kind == kKindInteger;
    bool group = (directive->flags & kFlagGroup) != 0 && base == 10;
    if (directive->precision >= 0) {
        directive->flags &= ~kFlagZero;
    }
    if (directive->width == 0 && directive->sign == 0 && directive->precision < 0 && !alternate &&
        !group && base != 8) {
        return putBareNumber(call, magnitude, kDigitStyles[info.style]);
    }
    char *end = call->scratch + sizeof call->scratch;
    char *first = end;
    if (magnitude != 0 || directive->precision != 0) {
        DigitStyle custom;
        first = writeDigits(magnitude, end, *integerStyle(call, info, alternate, group, &custom));
    } else if (alternate && base == 8) {
        *--first = '0';
    }
    char prefix = alternate && base == 16 && magnitude != 0 ? directive->conversion : 0;
    int64_t minDigits = directive->precision > 0 ? directive->precision : 0;
    return assemble(call, directive, first, static_cast<size_t>(end - first), minDigits, prefix);
}

// A byte string limited by the precision and cut back to a whole UTF-8 character.
bool convertText(FormatCall *call, const Directive *directive, const char *text) {
    if (text == nullptr) {
        text = kNullText;
    }
    size_t length;
    if (directive->precision >= 0) {
        const char *zero =
            static_cast<const char *>(memchr(text, 0, static_cast<size_t>(directive->precision)));
        length =
            zero ? static_cast<size_t>(zero - text) : static_cast<size_t>(directive->precision);
        length = Utf8_CutLength(text, length);
    } else {
        length = strlen(text);
    }
    return assemble(call, directive, text, length, 0, 0);
}

constexpr size_t kWideChunk = 64;  // UTF-8 bytes of a wide string converted per piece

// Near the end of a fixed buffer: the text in chunks through the scratch area, each delivered
// before the next is made, while the buffer has room for any of it. Nothing can fail after the
// first, so delivering inside the directive changes nothing a caller sees.
void queueWideChunks(FormatCall *call, const char16_t *wide, const char16_t *end) {
    while (wide < end && !FormatSink_Saturated(&call->sink)) {
        char *output = call->scratch;
        Utf16_ToUtf8(&wide, end, &output, call->scratch + kWideChunk, true);
        queue(call, call->scratch, static_cast<size_t>(output - call->scratch));
        deliver(call);
    }
}

// UTF-16 text converted straight into the field, whole characters up to size bytes.
struct WideBody {
    const char16_t *begin;
    const char16_t *end;
    size_t size;
    char *write(char *target) const {
        const char16_t *source = begin;
        Utf16_ToUtf8(&source, end, &target, target + size, true);
        return target;
    }
    void queue(FormatCall *call) const { queueWideChunks(call, begin, end); }
};

// The usual bare field in one pass, converted straight into the room after the staged text; false
// when it must be measured first: a width, a conversion that may fail on the way (strict
// surrogates), pieces waiting, or a text longer than the room, whose start is then written again
// by the same bytes.
bool convertWideInRoom(FormatCall *call, const Directive *directive, const char16_t *wide) {
    if (directive->width != 0 || !tolerateLoneSurrogates) {
        return false;
    }
    FormatSink &sink = call->sink;
    size_t start = sink.length + static_cast<size_t>(call->pending.staged) + call->literalSize;
    if (call->pending.count != 0 || start + 1 >= sink.capacity) {
        return false;
    }
    size_t room = sink.capacity - 1 - start;
    bool precisionStops =
        directive->precision >= 0 && static_cast<uint64_t>(directive->precision) <= room;
    size_t limit = precisionStops ? static_cast<size_t>(directive->precision) : room;
    if (call->count + static_cast<int64_t>(limit) > kCountLimit) {
        return false;
    }
    char *target = sink.buffer + start;
    char *output = target;
    int32_t code = Utf16_ToUtf8Terminated(&wide, &output, target + limit, true);
    if (code == kUtf16OutputFull && !precisionStops) {
        return false;
    }
    call->count += output - target;
    takeLiteral(call, target - call->literalSize);
    fieldWritten(call, output);
    return true;
}

// Measured on the source, so that the text is converted once and never measured again.
bool convertWideText(FormatCall *call, const Directive *directive, uint64_t cell) {
    const char16_t *wide = reinterpret_cast<const char16_t *>(static_cast<uintptr_t>(cell));
    if (wide == nullptr) {
        return convertText(call, directive, nullptr);
    }
    if (convertWideInRoom(call, directive, wide)) {
        return true;
    }
    size_t units;
    int64_t size = Utf16_MeasureUtf8(wide, directive->precision, tolerateLoneSurrogates, &units);
    if (size < 0) {
        return false;
    }
    return putField(call, layoutOf(directive, static_cast<size_t>(size), 0, 0),
                    WideBody{wide, wide + units, static_cast<size_t>(size)});
}

bool convertWideChar(FormatCall *call, const Directive *directive, uint64_t cell) {
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t size = wcrtomb(call->scratch, static_cast<wchar_t>(static_cast<uint16_t>(cell)), &state);
    if (size == static_cast<size_t>(-1)) {
        call->sink.failed = true;
        return false;
    }
    return assemble(call, directive, call->scratch, size, 0, 0);
}

bool storeCount(FormatCall *call, const Directive *directive) {
    void *target = reinterpret_cast<void *>(
        static_cast<uintptr_t>(takeArgument(call, Directive_Type(*directive))));
    if (target == nullptr) {
        return false;
    }
    int64_t count = call->count;
    int64_t value64 = count;
    int32_t value32 = static_cast<int32_t>(count);
    int16_t value16 = static_cast<int16_t>(count);
    int8_t value8 = static_cast<int8_t>(count);
    switch (integerBits(directive->modifiers)) {
        case 64:
            memcpy(target, &value64, 8);
            break;
        case 32:
            memcpy(target, &value32, 4);
            break;
        case 16:
            memcpy(target, &value16, 2);
            break;
        default:
            memcpy(target, &value8, 1);
            break;
    }
    return true;
}

// The conversions other than the usual integers, pointers and strings.
__attribute__((noinline)) bool convertOther(FormatCall *call, Directive *directive,
                                            const char *letter) {
    const ConversionInfo &info = conversionInfo(directive->conversion);
    bool wide = (directive->modifiers & kModLong) != 0;
    switch (info.kind) {
        case kKindChar:
            if (wide) {
                return convertWideChar(call, directive, takeArgument(call, kTypeWideChar));
            }
            call->scratch[0] = static_cast<char>(takeArgument(call, kTypeInt));
            return assemble(call, directive, call->scratch, 1, 0, 0);
        case kKindWideChar:
            return convertWideChar(call, directive, takeArgument(call, kTypeWideChar));
        case kKindCount:
            return storeCount(call, directive);
        case kKindFloat:
        case kKindFloatUntyped:
            call->sink.failed = true;
            return false;
        case kKindHexFloat:
            takeArgument(call, Directive_Type(*directive));
            [[fallthrough]];
        default:
            return assemble(call, directive, letter, 1, 0, 0);
    }
}

// Performs the directive's conversion and queues its output.
inline bool convert(FormatCall *call, Directive *directive, const char *letter) {
    const ConversionInfo &info = conversionInfo(directive->conversion);
    // The usual kinds by tests, the rest apart: a jump table's one indirect branch would
    // alternate between them.
    if (info.kind == kKindInteger || info.kind == kKindPointer) {
        return convertInteger(call, directive, info);
    }
    if (info.kind == kKindString && (directive->modifiers & kModLong) == 0) {
        return convertText(call, directive,
                           reinterpret_cast<const char *>(
                               static_cast<uintptr_t>(takeArgument(call, kTypeString))));
    }
    if (info.kind == kKindString || info.kind == kKindWideString) {
        return convertWideText(call, directive, takeArgument(call, kTypeWideString));
    }
    return convertOther(call, directive, letter);
}

// One directive, cursor just after its '%'. Returns the cursor after it, or null on failure; sets
// *delivers when the batch is then due for a flush (after every conversion but 'n').
// A cached directive is used in place: each entry serves one conversion.
const char *formatDirective(FormatCall *call, const char *cursor, DirectiveCache::Entry *entry,
                            bool *delivers) {
    Directive parsed;
    Directive *directive = &parsed;
    if (entry != nullptr && !entry->directive.usesStar) {
        directive = &entry->directive;
        if (directive->position != 0) {
            call->arguments.counter = directive->position;
        }
        cursor = entry->next;
    } else {
        cursor = Directive_Parse(cursor, &call->arguments, &parsed);
    }
    if (call->arguments.positionSeen && call->arguments.list != nullptr) {
        call->restartPositional = true;
        return nullptr;
    }
    if (cursor == nullptr) {
        CannotHappen();  // the scan accepted every position of this format
    }
    if (directive->conversion == 0) {
        return cursor;
    }
    if (!convert(call, directive, cursor - 1)) {
        return nullptr;
    }
    *delivers = directive->conversion != 'n';
    return cursor;
}

// A fixed sink's last literal run may join the batch of the conversion before it, for the final
// flush to deliver both: nothing can fail between them once the run fits the count.
bool joinsLastRun(const FormatCall *call, const char *cursor, const char *percent) {
    return !call->sink.growable && *percent == 0 &&
           call->count + static_cast<int64_t>(percent - cursor) <= kCountLimit;
}

// Where the literal run before directive index stops: at its '%' or the terminator.
const char *runEnd(const FormatCall *call, int32_t index, const char *cursor) {
    const DirectiveCache &cache = call->cache;
    if (index < cache.count) {
        return cache.entries[index].percent;
    }
    return index == cache.count && cache.end != nullptr ? cache.end : nextPercent(cursor);
}

// percent: the format's first '%' or its terminator.
bool formatAll(FormatCall *call, const char *format, const char *percent) {
    DirectiveCache &cache = call->cache;
    const char *cursor = format;
    for (int32_t index = 0;; index++) {
        DirectiveCache::Entry *entry = index < cache.count ? &cache.entries[index] : nullptr;
        if (!queueLiteral(call, cursor, static_cast<size_t>(percent - cursor))) {
            return false;
        }
        if (*percent == 0) {
            return true;
        }
        bool delivers = false;
        cursor = formatDirective(call, percent + 1, entry, &delivers);
        if (cursor == nullptr) {
            return false;
        }
        if (*cursor == 0) {
            return true;  // the final flush delivers the batch
        }
        percent = runEnd(call, index + 1, cursor);
        if (delivers && !joinsLastRun(call, cursor, percent)) {
            deliver(call);
            if (call->sink.failed) {
                return false;
            }
        }
    }
}

// The call's copy of the argument list, as va_copy makes it. Where the list is the ABI's record
// (an array type), it is read in the 8-byte pieces that va_start stored a moment before: va_copy's
// wider load cannot take two stores from the store buffer and waits for them to reach the cache,
// some twenty cycles before the first argument can be read. Elsewhere the list is one pointer and
// va_copy copies it.
inline void copyList(va_list *target, va_list source) {
    static_assert(!std::is_array_v<va_list> || sizeof(va_list) % 8 == 0);
    if constexpr (std::is_array_v<va_list>) {
        const volatile uint64_t *from = reinterpret_cast<const volatile uint64_t *>(source);
        uint64_t *to = reinterpret_cast<uint64_t *>(target);
        for (size_t index = 0; index < sizeof(va_list) / 8; index++) {
            to[index] = from[index];
        }
    } else {
        va_copy(*target, source);
    }
}

// Ends a copy that copyList made: only va_copy's needs va_end.
inline void endList(va_list *list) {
    if constexpr (!std::is_array_v<va_list>) {
        va_end(*list);
    }
}

void release(FormatCall *call) {
    if (call->arguments.values != call->frameValues) {
        free(const_cast<uint64_t *>(call->arguments.values));
    }
    endList(&call->list);
}

int32_t fail(FormatCall *call) {
    release(call);
    if (call->sink.growable) {
        free(call->sink.buffer);
    } else if (call->sink.capacity != 0) {
        call->sink.buffer[call->sink.length] = 0;
    }
    return -1;
}

// A position is learnt before any output when the first directive starts with "n$", as a format
// that names positions does; one named elsewhere is met by the pass, which then starts again.
bool firstDirectiveNamesPosition(const char *percent) {
    if (*percent == 0) {
        return false;
    }
    const char *cursor = percent + 1;
    while (*cursor >= '0' && *cursor <= '9') {
        cursor++;
    }
    return cursor != percent + 1 && *cursor == '$';
}

// Reads every argument into the value table by position; false on a bad position.
bool usePositions(FormatCall *call, const char *format, va_list args) {
    uint64_t *values = call->frameValues;
    call->cache.count = 0;
    call->cache.end = nullptr;
    int32_t highest = PositionalArgs_BuildCached(format, args, &values, &call->cache);
    call->arguments = ArgumentCursor{1, nullptr, values, highest, nullptr, false};
    return highest >= 0;
}

void resetOutput(FormatCall *call) {
    call->sink.length = 0;
    call->pending.count = 0;
    call->pending.total = 0;
    call->pending.staged = 0;
    call->pending.stagedCount = 0;
    call->count = 0;
    call->literal = nullptr;
    call->literalSize = 0;
}

// A directive after the first named a position: the format is formatted again from its start with
// the value table. What the first pass wrote is the start of what the next one writes.
bool restartPositional(FormatCall *call, const char *format, va_list args) {
    call->restartPositional = false;
    resetOutput(call);
    return usePositions(call, format, args);
}

// Grouping null: the current locale's, read when a conversion first groups.
int32_t runEngine(char **buffer, const char *grouping, char thousandsSep, size_t capacity,
                  const char *format, va_list args) {
    FormatCall call;
    call.sink = FormatSink{*buffer == nullptr, false, *buffer, capacity, 0};
    resetOutput(&call);
    call.grouping = grouping;
    call.separator = thousandsSep;
    call.cache.count = 0;
    call.cache.end = nullptr;
    call.restartPositional = false;
    copyList(&call.list, args);
    // Without "n$" every argument is used once, in order: the table would hold them just so.
    call.arguments = ArgumentCursor{1, nullptr, call.frameValues, 0, &call.list, false};
    const char *percent = nextPercent(format);
    if (firstDirectiveNamesPosition(percent) && !usePositions(&call, format, args)) {
        return fail(&call);
    }
    if (call.sink.growable) {
        call.sink.capacity = FormatSink_InitialCapacity(format);
        call.sink.buffer = static_cast<char *>(malloc(call.sink.capacity));
        if (call.sink.buffer == nullptr) {
            return fail(&call);
        }
    }
    // One call of formatAll, so that it is inlined; the positional pass repeats it at most once.
    bool formatted;
    while (!(formatted = formatAll(&call, format, percent)) && call.restartPositional) {
        if (!restartPositional(&call, format, args)) {
            break;
        }
        percent = nextPercent(format);
    }
    if (!formatted) {
        return fail(&call);
    }
    deliver(&call);
    if (call.sink.failed) {
        return fail(&call);
    }
    if (call.sink.capacity != 0) {
        call.sink.buffer[call.sink.length] = 0;
    }
    release(&call);
    if (call.sink.growable) {
        *buffer = call.sink.buffer;
    }
    return static_cast<int32_t>(call.count);
}

}  // namespace

int32_t FormatEngine_FormatLocale(char **buffer, const char *grouping, char thousandsSep,
                                  size_t capacity, const char *format, va_list args) {
    if (grouping == nullptr || grouping[0] == 0) {
        grouping = kNoGrouping;
    }
    return runEngine(buffer, grouping, thousandsSep, capacity, format, args);
}

int32_t FormatEngine_Format(char **buffer, size_t capacity, const char *format, va_list args) {
    return runEngine(buffer, nullptr, 0, capacity, format, args);
}
