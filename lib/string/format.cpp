// The format engine. A format that names positions ('$') is first scanned whole
// (PositionalArgs_Build) so that all arguments, also widths and precisions from '*', are read by
// position from one value table; any other format uses each argument once, in order, and reads it
// straight from the list, which comes to the same. The output is gathered as pointer-and-length
// pieces and copied in batches.
#include "lib/string/format.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/base/base.h"

bool tolerateLoneSurrogates = true;

namespace {

constexpr int64_t kCountLimit = 2147483647;
constexpr int32_t kFrameCells = 8;
constexpr int64_t kPadPiece = 16;
constexpr int32_t kMaxPieces = 8;

const char padStrings[] = "                0000000000000000";
const char *const blankPad = padStrings;
const char *const zeroPad = padStrings + 16;
const char lowerDigits[] = "0123456789abcdef?";
const char upperDigits[] = "0123456789ABCDEF?";
const char nullText[] = "(null)";
const char noGrouping[] = "\x7f";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Flags are bits indexed by the flag character, as the characters all lie in ' '..'0'.
constexpr uint32_t FlagBit(char character) { return 1U << (character - ' '); }
constexpr uint32_t FLAG_ALTERNATE = FlagBit('#');
constexpr uint32_t FLAG_LEFT = FlagBit('-');
constexpr uint32_t FLAG_PLUS = FlagBit('+');
constexpr uint32_t FLAG_BLANK = FlagBit(' ');
constexpr uint32_t FLAG_ZERO = FlagBit('0');
constexpr uint32_t FLAG_GROUP = FlagBit('\'');

constexpr uint32_t MOD_CHAR = 1, MOD_SHORT = 2, MOD_LONG = 4, MOD_64 = 8, MOD_INTMAX = 16,
                   MOD_SIZE = 32, MOD_PTRDIFF = 64;
constexpr uint32_t MOD_ANY64 = MOD_64 | MOD_INTMAX | MOD_SIZE | MOD_PTRDIFF;

enum CharClass : uint8_t {
    CLASS_CONVERSION,
    CLASS_END,
    CLASS_FLAG,
    CLASS_DIGIT,
    CLASS_STAR,
    CLASS_DOT,
    CLASS_MODIFIER
};

enum ConversionKind : uint8_t {
    KIND_OTHER,  // printed as itself, takes no argument
    KIND_INTEGER,
    KIND_POINTER,
    KIND_CHAR,  // wide with the long modifier
    KIND_WIDE_CHAR,
    KIND_STRING,  // wide with the long modifier
    KIND_WIDE_STRING,
    KIND_COUNT,
    KIND_FLOAT,          // typed as a floating argument; fails the call
    KIND_FLOAT_UNTYPED,  // 'F': fails the call, types nothing
    KIND_HEX_FLOAT,      // 'a', 'A': printed as itself, but its argument is skipped
};

struct ConversionInfo {
    uint8_t kind;
    uint8_t base;
    bool isSigned;
    bool upper;
    uint32_t addedModifiers;  // 'D', 'U' and 'O' are the long forms
};

struct CharTables {
    uint8_t classes[256];
    ConversionInfo conversions[256];
    uint32_t modifierSingle[128];  // what the first use of a modifier letter sets
    uint32_t modifierDouble[128];  // what a repeat turns it into (h: char, l: 64 bit)
};

constexpr CharTables MakeCharTables() {
    CharTables tables{};
    for (char flag : "#-+ 0'")
        tables.classes[(uint8_t)flag] = CLASS_FLAG;
    for (char digit = '1'; digit <= '9'; digit++)
        tables.classes[(uint8_t)digit] = CLASS_DIGIT;
    tables.classes[(uint8_t)'*'] = CLASS_STAR;
    tables.classes[(uint8_t)'.'] = CLASS_DOT;
    tables.classes[0] = CLASS_END;
    const struct {
        char letter;
        uint32_t single, repeat;
    } modifiers[] = {
        {'h', MOD_SHORT, MOD_CHAR}, {'l', MOD_LONG, MOD_64},       {'L', MOD_64, MOD_64},
        {'q', MOD_64, MOD_64},      {'j', MOD_INTMAX, MOD_INTMAX}, {'t', MOD_PTRDIFF, MOD_PTRDIFF},
        {'z', MOD_SIZE, MOD_SIZE},  {'Z', MOD_SIZE, MOD_SIZE},     {'I', MOD_SIZE, MOD_SIZE}};
    for (auto modifier : modifiers) {
        tables.classes[(uint8_t)modifier.letter] = CLASS_MODIFIER;
        tables.modifierSingle[(uint8_t)modifier.letter] = modifier.single;
        tables.modifierDouble[(uint8_t)modifier.letter] = modifier.repeat;
    }
    const struct {
        char letter;
        ConversionInfo info;
    } conversions[] = {{'d', {KIND_INTEGER, 10, true, false, 0}},
                       {'i', {KIND_INTEGER, 10, true, false, 0}},
                       {'D', {KIND_INTEGER, 10, true, false, MOD_LONG}},
                       {'u', {KIND_INTEGER, 10, false, false, 0}},
                       {'U', {KIND_INTEGER, 10, false, false, MOD_LONG}},
                       {'o', {KIND_INTEGER, 8, false, false, 0}},
                       {'O', {KIND_INTEGER, 8, false, false, MOD_LONG}},
                       {'x', {KIND_INTEGER, 16, false, false, 0}},
                       {'X', {KIND_INTEGER, 16, false, true, 0}},
                       {'p', {KIND_POINTER, 16, false, true, MOD_64}},
                       {'c', {KIND_CHAR, 0, false, false, 0}},
                       {'C', {KIND_WIDE_CHAR, 0, false, false, 0}},
                       {'s', {KIND_STRING, 0, false, false, 0}},
                       {'S', {KIND_WIDE_STRING, 0, false, false, 0}},
                       {'n', {KIND_COUNT, 0, false, false, 0}},
                       {'e', {KIND_FLOAT, 0, false, false, 0}},
                       {'E', {KIND_FLOAT, 0, false, false, 0}},
                       {'f', {KIND_FLOAT, 0, false, false, 0}},
                       {'g', {KIND_FLOAT, 0, false, false, 0}},
                       {'G', {KIND_FLOAT, 0, false, false, 0}},
                       {'F', {KIND_FLOAT_UNTYPED, 0, false, false, 0}},
                       {'a', {KIND_HEX_FLOAT, 0, false, false, 0}},
                       {'A', {KIND_HEX_FLOAT, 0, false, false, 0}}};
    for (auto conversion : conversions) {
        tables.conversions[(uint8_t)conversion.letter] = conversion.info;
    }
    return tables;
}

constexpr CharTables charTables = MakeCharTables();

const ConversionInfo &Conversion_Info(char conversion) {
    return charTables.conversions[(uint8_t)conversion];
}

// Type codes of argument positions: how each is read from the argument list.
enum : int32_t {
    TYPE_NONE = 0,
    TYPE_SHORT_POINTER = 1,
    TYPE_INT = 2,
    TYPE_UNSIGNED = 3,
    TYPE_INT_POINTER = 4,
    TYPE_LONG = 5,
    TYPE_UNSIGNED_LONG = 6,
    TYPE_LONG_POINTER = 7,
    TYPE_INT64 = 8,
    TYPE_UINT64 = 9,
    TYPE_INT64_POINTER = 10,
    TYPE_PTRDIFF = 11,
    TYPE_PTRDIFF_POINTER = 12,
    TYPE_SIZE = 13,
    TYPE_SIZE_POINTER = 14,
    TYPE_INTMAX = 15,
    TYPE_UINTMAX = 16,
    TYPE_INTMAX_POINTER = 17,
    TYPE_POINTER = 18,
    TYPE_STRING = 19,
    TYPE_CHAR_POINTER = 20,
    TYPE_DOUBLE = 21,
    TYPE_LONG_DOUBLE = 22,
    TYPE_WIDE_CHAR = 23,
    TYPE_WIDE_STRING = 24,
    TYPE_COUNT_OF_CODES
};

struct TypeRule {
    uint32_t modifier;  // 0 ends a rule list and always matches
    int32_t type;
};

constexpr TypeRule signedRules[] = {{MOD_INTMAX, TYPE_INTMAX},   {MOD_SIZE, TYPE_SIZE},
                                    {MOD_PTRDIFF, TYPE_PTRDIFF}, {MOD_64, TYPE_INT64},
                                    {MOD_LONG, TYPE_LONG},       {0, TYPE_INT}};
constexpr TypeRule unsignedRules[] = {{MOD_INTMAX, TYPE_UINTMAX},     {MOD_SIZE, TYPE_SIZE},
                                      {MOD_PTRDIFF, TYPE_PTRDIFF},    {MOD_64, TYPE_UINT64},
                                      {MOD_LONG, TYPE_UNSIGNED_LONG}, {0, TYPE_UNSIGNED}};
constexpr TypeRule countRules[] = {
    {MOD_INTMAX, TYPE_INTMAX_POINTER}, {MOD_PTRDIFF, TYPE_PTRDIFF_POINTER},
    {MOD_SIZE, TYPE_SIZE_POINTER},     {MOD_64, TYPE_INT64_POINTER},
    {MOD_LONG, TYPE_LONG_POINTER},     {MOD_SHORT, TYPE_SHORT_POINTER},
    {MOD_CHAR, TYPE_CHAR_POINTER},     {0, TYPE_INT_POINTER}};

template <size_t count>
constexpr int32_t Type_ByModifiers(const TypeRule (&rules)[count], uint32_t modifiers) {
    if (modifiers == 0)
        return rules[count - 1].type;
    const TypeRule *rule = rules;
    while (rule->modifier != 0 && (modifiers & rule->modifier) == 0)
        rule++;
    return rule->type;
}

// The type the scan records for a conversion, or TYPE_NONE when it takes no argument.
constexpr int32_t Type_OfConversion(const ConversionInfo &info, uint32_t modifiers) {
    bool wide = (modifiers & MOD_LONG) != 0;
    switch (info.kind) {
        case KIND_INTEGER:
            return info.isSigned ? Type_ByModifiers(signedRules, modifiers)
                                 : Type_ByModifiers(unsignedRules, modifiers);
        case KIND_COUNT:
            return Type_ByModifiers(countRules, modifiers);
        case KIND_POINTER:
            return TYPE_POINTER;
        case KIND_CHAR:
            return wide ? TYPE_WIDE_CHAR : TYPE_INT;
        case KIND_WIDE_CHAR:
            return TYPE_WIDE_CHAR;
        case KIND_STRING:
            return wide ? TYPE_WIDE_STRING : TYPE_STRING;
        case KIND_WIDE_STRING:
            return TYPE_WIDE_STRING;
        case KIND_FLOAT:
        case KIND_HEX_FLOAT:
            return (modifiers & MOD_64) ? TYPE_LONG_DOUBLE : TYPE_DOUBLE;
        default:
            return TYPE_NONE;
    }
}

// The type of each conversion letter without modifiers of its own, the usual case.
struct PlainTypes {
    int8_t types[256];
};

constexpr PlainTypes MakePlainTypes() {
    PlainTypes plain{};
    for (int32_t letter = 0; letter < 256; letter++) {
        const ConversionInfo &info = charTables.conversions[letter];
        plain.types[letter] = (int8_t)Type_OfConversion(info, info.addedModifiers);
    }
    return plain;
}

constexpr PlainTypes plainTypes = MakePlainTypes();

enum ReadKind : uint8_t {
    READ_INT,
    READ_WIDE,
    READ_INT64,
    READ_POINTER,
    READ_DOUBLE,
    READ_LONG_DOUBLE
};

constexpr ReadKind readKinds[TYPE_COUNT_OF_CODES] = {
    READ_INT,     READ_POINTER, READ_INT,         READ_INT,     READ_POINTER,
    READ_INT,     READ_INT,     READ_POINTER,     READ_INT64,   READ_INT64,
    READ_POINTER, READ_INT64,   READ_POINTER,     READ_INT64,   READ_POINTER,
    READ_INT64,   READ_INT64,   READ_POINTER,     READ_POINTER, READ_POINTER,
    READ_POINTER, READ_DOUBLE,  READ_LONG_DOUBLE, READ_WIDE,    READ_POINTER};

template <typename Floating>
uint64_t Floating_Bits(Floating value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One argument of the list, read as its type code says, in the low bytes of a cell.
// The list is always the call's own va_copy; the analyzer, starting inside a conversion, cannot see
// that copy and takes the list for uninitialised.
// NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
inline uint64_t Argument_Read(va_list *list, int32_t type) {
    // Tests rather than a jump table: its one indirect branch would see every kind in turn.
    ReadKind kind = readKinds[type];
    if (kind == READ_INT)
        return (uint32_t)va_arg(*list, int);
    if (kind == READ_POINTER)
        return (uintptr_t)va_arg(*list, void *);
    if (kind == READ_INT64)
        return (uint64_t)va_arg(*list, long long);
    if (kind == READ_WIDE)
        return (uint16_t)va_arg(*list, int);
    if (kind == READ_DOUBLE)
        return Floating_Bits(va_arg(*list, double));
    return Floating_Bits(va_arg(*list, long double));
}
// NOLINTEND(clang-analyzer-valist.Uninitialized)

// The tables of one scan. The type table lives in frameTypes until a position of 8 or more.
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
};

struct Directive {
    uint32_t flags;      // FLAG_ bits
    uint32_t modifiers;  // MOD_ bits
    int64_t width;       // 0 for none; a negative width from '*' has set FLAG_LEFT instead
    int64_t precision;   // -1 for none
    char conversion;     // 0 when the format ended inside the directive
    char sign;           // '-', '+', ' ' or 0
    bool usesStar;       // a width or precision came from an argument
    int64_t position;    // the last "n$" of the directive, 0 for none
};

// The type of the argument that the directive's conversion takes, TYPE_NONE for none.
inline int32_t Directive_Type(const Directive &directive) {
    const ConversionInfo &info = Conversion_Info(directive.conversion);
    return directive.modifiers == info.addedModifiers
               ? plainTypes.types[(uint8_t)directive.conversion]
               : Type_OfConversion(info, directive.modifiers);
}

constexpr int32_t kCachedDirectives = 16;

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

constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of the lowest zero byte of word is set (higher bytes may show false positives).
inline uint64_t Word_ZeroBytes(uint64_t word) { return (word - kLowBits) & ~word & kHighBits; }

// The next '%' or the terminating zero. Short runs go eight bytes at a time in aligned words,
// which never cross a page but may read past the terminator, so the address sanitizer must not
// watch them; long runs go to the C library's vector scan.
__attribute__((no_sanitize("address"))) const char *Format_NextPercent(const char *cursor) {
    if (*cursor == '%' || *cursor == 0)
        return cursor;  // directives back to back, or the end
    uintptr_t offset = (uintptr_t)cursor & 7;
    const char *word = cursor - offset;
    uint64_t bytes;
    memcpy(&bytes, word, 8);
    bytes |= (1ULL << (8 * offset)) - 1;  // bytes before the cursor never match
    for (int32_t words = 0; words < 4; words++) {
        uint64_t found = Word_ZeroBytes(bytes) | Word_ZeroBytes(bytes ^ (kLowBits * '%'));
        if (found != 0)
            return word + (__builtin_ctzll(found) >> 3);
        word += 8;
        memcpy(&bytes, word, 8);
    }
    const char *percent = strchr(word, '%');
    return percent != nullptr ? percent : word + strlen(word);
}

inline void PositionalArgs_Type(PositionalArgs *scan, int32_t position, int32_t type) {
    if (position >= scan->typeCount)
        PositionalArgs_GrowTypes(position, &scan->types, &scan->typeCount);
    scan->types[position] = type;
    if (position > scan->highest)
        scan->highest = position;
}

bool Position_Valid(int64_t position) { return position >= 1 && position <= kCountLimit; }

// Records the type of a position (scan) or returns its cell (formatting), read from the list when
// there is no table. False on a bad position.
bool Arguments_Use(ArgumentCursor *arguments, int64_t position, int32_t type, uint64_t *cell) {
    if (!Position_Valid(position))
        return false;
    int32_t index = (int32_t)position;
    if (arguments->list != nullptr) {
        *cell = Argument_Read(arguments->list, type);
        return true;
    }
    if (arguments->scan != nullptr) {
        PositionalArgs_Type(arguments->scan, index, type);
        *cell = 0;
        return true;
    }
    // Both passes read the format with the same grammar, so this holds unless memory was corrupted.
    if (index > arguments->highest)
        abort();
    *cell = arguments->values[index];
    return true;
}

// A decimal number, saturated just above the count limit so that it never overflows.
const char *Directive_Number(const char *cursor, int64_t *number) {
    int64_t value = 0;
    for (; *cursor >= '0' && *cursor <= '9'; cursor++) {
        value = value * 10 + (*cursor - '0');
        if (value > kCountLimit)
            value = kCountLimit + 1;
    }
    *number = value;
    return cursor;
}

// The int argument of a '*' (cursor just after it): "n$" names its position, else the counter.
const char *Directive_Star(const char *cursor, ArgumentCursor *arguments, int32_t *value) {
    int64_t position;
    const char *after = Directive_Number(cursor, &position);
    if (after != cursor && *after == '$') {
        cursor = after + 1;
    } else {
        position = arguments->counter++;
    }
    uint64_t cell;
    if (!Arguments_Use(arguments, position, TYPE_INT, &cell))
        return nullptr;
    *value = (int32_t)(uint32_t)cell;
    return cursor;
}

const char *Directive_Width(const char *cursor, ArgumentCursor *arguments, Directive *directive) {
    if (*cursor == '*') {
        directive->usesStar = true;
        int32_t width = 0;
        cursor = Directive_Star(cursor + 1, arguments, &width);
        if (width < 0)
            directive->flags |= FLAG_LEFT;
        directive->width = width < 0 ? -(int64_t)width : width;
        return cursor;
    }
    int64_t number;
    cursor = Directive_Number(cursor, &number);
    if (*cursor == '$') {
        arguments->counter = number;
        directive->position = number;
        return cursor + 1;
    }
    directive->width = number;
    return cursor;
}

const char *Directive_Precision(const char *cursor, ArgumentCursor *arguments,
                                Directive *directive) {
    if (*cursor == '*') {
        directive->usesStar = true;
        int32_t precision = 0;
        cursor = Directive_Star(cursor + 1, arguments, &precision);
        directive->precision = precision < 0 ? -1 : precision;
        return cursor;
    }
    return Directive_Number(cursor, &directive->precision);
}

const char *Directive_Modifier(const char *cursor, uint32_t *modifiers) {
    uint8_t letter = (uint8_t)*cursor;
    if (strncmp(cursor, "I64", 3) == 0) {
        *modifiers |= MOD_64;
        return cursor + 3;
    }
    if (strncmp(cursor, "I32", 3) == 0)
        return cursor + 3;
    uint32_t single = charTables.modifierSingle[letter];
    if (*modifiers & single) {
        *modifiers = (*modifiers & ~single) | charTables.modifierDouble[letter];
    } else {
        *modifiers |= single;
    }
    return cursor + 1;
}

// Reads one directive after its '%'. Returns the cursor after it, or null when it names a position
// outside 1..2147483647.
__attribute__((noinline)) const char *Directive_ParseFull(const char *cursor,
                                                          ArgumentCursor *arguments,
                                                          Directive *directive) {
    for (;;) {
        char character = *cursor;
        switch (charTables.classes[(uint8_t)character]) {
            case CLASS_END:
                return cursor;
            case CLASS_FLAG:
                directive->flags |= FlagBit(character);
                cursor++;
                break;
            case CLASS_DIGIT:
            case CLASS_STAR:
                cursor = Directive_Width(cursor, arguments, directive);
                if (cursor == nullptr)
                    return nullptr;
                break;
            case CLASS_DOT:
                cursor = Directive_Precision(cursor + 1, arguments, directive);
                if (cursor == nullptr)
                    return nullptr;
                break;
            case CLASS_MODIFIER:
                cursor = Directive_Modifier(cursor, &directive->modifiers);
                break;
            default:
                directive->conversion = character;
                directive->modifiers |= Conversion_Info(character).addedModifiers;
                return cursor + 1;
        }
    }
}

// The usual directive is a bare conversion letter; anything else takes the full grammar.
inline const char *Directive_Parse(const char *cursor, ArgumentCursor *arguments,
                                   Directive *directive) {
    static constexpr Directive empty{0, 0, 0, -1, 0, 0, false, 0};
    *directive = empty;
    if (charTables.classes[(uint8_t)*cursor] != CLASS_CONVERSION) {
        return Directive_ParseFull(cursor, arguments, directive);
    }
    directive->conversion = *cursor;
    directive->modifiers = Conversion_Info(*cursor).addedModifiers;
    return cursor + 1;
}

// Types every position that the format uses. False on a bad position.
bool PositionalArgs_Scan(const char *format, ArgumentCursor *arguments, DirectiveCache *cache) {
    bool cachedAll = true;
    const char *cursor = Format_NextPercent(format);
    for (; *cursor != 0; cursor = Format_NextPercent(cursor)) {
        // Parsed straight into the cache entry: a copy of a freshly written record is slow.
        Directive uncached;
        DirectiveCache::Entry *entry = cache != nullptr && cache->count < kCachedDirectives
                                           ? &cache->entries[cache->count]
                                           : nullptr;
        Directive &directive = entry != nullptr ? entry->directive : uncached;
        const char *percent = cursor;
        cursor = Directive_Parse(cursor + 1, arguments, &directive);
        if (cursor == nullptr)
            return false;
        if (directive.conversion == 0)
            return true;
        if (entry != nullptr) {
            entry->percent = percent;
            entry->next = cursor;
            cache->count++;
        } else {
            cachedAll = false;
        }
        int32_t type = Directive_Type(directive);
        if (type == TYPE_NONE)
            continue;
        int64_t position = arguments->counter++;
        if (!Position_Valid(position))
            return false;
        PositionalArgs_Type(arguments->scan, (int32_t)position, type);
    }
    if (cache != nullptr && cachedAll)
        cache->end = cursor;
    return true;
}

void PositionalArgs_Copy(const PositionalArgs *scan, va_list args, uint64_t **values) {
    va_list list;
    va_copy(list, args);
    if (scan->highest >= kFrameCells) {
        *values = (uint64_t *)malloc(((size_t)scan->highest + 1) * sizeof(uint64_t));
        if (*values == nullptr)
            abort();
    }
    uint64_t *cells = *values;
    cells[0] = 0;
    for (int32_t position = 1; position <= scan->highest; position++) {
        cells[position] = Argument_Read(&list, scan->types[position]);
    }
    va_end(list);
}

int32_t PositionalArgs_BuildCached(const char *format, va_list args, uint64_t **values,
                                   DirectiveCache *cache);

// Everything of one call of the engine.
struct FormatCall {
    FormatSink sink;
    PendingPieces pending;
    int64_t count;             // length of the whole output so far, delivered or not
    ArgumentCursor arguments;  // the value table and the position counter
    const char *grouping;      // the grouping in force, never empty; null until first needed
    char separator;            // the thousands separator, set with grouping
    char *wideText;            // the last converted wide string, freed by the next or the end
    uint64_t frameValues[kFrameCells];  // the value table for positions up to 7
    va_list list;                       // the arguments of a format without '$', read in order
    DirectiveCache cache;               // filled by the scan, read by the formatting pass
    char scratch[100];                  // digits from its end; the bytes of one character
};

// Most pieces are a few bytes: two overlapping word moves beat a call of memcpy.
inline void Bytes_Copy(char *target, const char *source, size_t size) {
    if (size >= 8 && size <= 16) {
        memcpy(target, source, 8);
        memcpy(target + size - 8, source + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        memcpy(target, source, 4);
        memcpy(target + size - 4, source + size - 4, 4);
    } else if (size >= 2 && size < 4) {
        memcpy(target, source, 2);
        memcpy(target + size - 2, source + size - 2, 2);
    } else if (size == 1) {
        target[0] = source[0];
    } else if (size > 16) {
        memcpy(target, source, size);
    }
}

// Copies the whole batch when it fits, which is the usual case; false when it does not.
inline bool FormatSink_DeliverWhole(FormatSink *sink, const PendingPieces *pending) {
    if (sink->length + (size_t)pending->total >= sink->capacity)
        return false;
    // A local cursor: stores through char pointers would make the compiler reload the sink.
    char *target = sink->buffer + sink->length;
    for (const PendingPiece *piece = pending->pieces; piece != pending->pieces + pending->count;
         piece++) {
        Bytes_Copy(target, piece->bytes, piece->size);
        target += piece->size;
    }
    sink->length += (size_t)pending->total;
    return true;
}

bool FormatSink_Saturated(const FormatSink *sink) {
    return !sink->growable && sink->length + 1 >= sink->capacity;
}

void FormatCall_FlushBatch(FormatCall *call) {
    if (call->pending.total != 0 && !call->sink.failed &&
        !FormatSink_DeliverWhole(&call->sink, &call->pending)) {
        FormatSink_Flush(&call->sink, &call->pending);
    }
    call->pending.count = 0;
    call->pending.total = 0;
}

void FormatCall_Queue(FormatCall *call, const char *bytes, size_t size) {
    PendingPieces *pending = &call->pending;
    pending->pieces[pending->count++] = PendingPiece{bytes, size};
    pending->total += (int32_t)size;
    if (pending->count == kMaxPieces)
        FormatCall_FlushBatch(call);
}

// Pads go in pieces of at most 16 bytes; into a full fixed buffer they would deliver nothing.
void FormatCall_QueuePad(FormatCall *call, const char *pad, int64_t amount) {
    for (; amount > 0 && !FormatSink_Saturated(&call->sink); amount -= kPadPiece) {
        FormatCall_Queue(call, pad, (size_t)(amount < kPadPiece ? amount : kPadPiece));
    }
}

bool FormatCall_Literal(FormatCall *call, const char *text, size_t length) {
    if (length == 0)
        return true;
    if (call->count + (int64_t)length > kCountLimit)
        return false;
    FormatCall_Queue(call, text, length);
    call->count += (int64_t)length;
    return true;
}

// The sign as text that outlives the directive: the batch may be flushed after it.
const char *Sign_Text(char sign) { return sign == '-' ? "-" : sign == '+' ? "+" : " "; }

// Queues one conversion's field: pads, sign, prefix, zeroes up to minDigits, the body.
__attribute__((noinline)) bool FormatCall_AssembleField(FormatCall *call,
                                                        const Directive *directive,
                                                        const char *body, size_t size,
                                                        int64_t minDigits, char prefix) {
    int64_t content = (minDigits > (int64_t)size ? minDigits : (int64_t)size) +
                      (directive->sign ? 1 : 0) + (prefix ? 2 : 0);
    int64_t field = directive->width > content ? directive->width : content;
    if (call->count + field > kCountLimit)
        return false;
    int64_t padding = directive->width - content;
    bool left = (directive->flags & FLAG_LEFT) != 0;
    bool zero = !left && (directive->flags & FLAG_ZERO) != 0;
    if (!left && !zero)
        FormatCall_QueuePad(call, blankPad, padding);
    if (directive->sign)
        FormatCall_Queue(call, Sign_Text(directive->sign), 1);
    if (prefix)
        FormatCall_Queue(call, prefix == 'x' ? "0x" : "0X", 2);
    if (zero)
        FormatCall_QueuePad(call, zeroPad, padding);
    FormatCall_QueuePad(call, zeroPad, minDigits - (int64_t)size);
    if (size != 0)
        FormatCall_Queue(call, body, size);
    if (left)
        FormatCall_QueuePad(call, blankPad, padding);
    call->count += field;
    return true;
}

// Most fields are the bare body.
inline bool FormatCall_Assemble(FormatCall *call, const Directive *directive, const char *body,
                                size_t size, int64_t minDigits, char prefix) {
    if (directive->width != 0 || directive->sign != 0 || prefix != 0 || minDigits > (int64_t)size) {
        return FormatCall_AssembleField(call, directive, body, size, minDigits, prefix);
    }
    if (call->count + (int64_t)size > kCountLimit)
        return false;
    if (size != 0)
        FormatCall_Queue(call, body, size);
    call->count += (int64_t)size;
    return true;
}

// type: how the directive's argument is read from the list, when the format has no table.
inline uint64_t FormatCall_Take(FormatCall *call, int32_t type) {
    ArgumentCursor &arguments = call->arguments;
    int64_t position = arguments.counter++;
    if (arguments.list != nullptr)
        return Argument_Read(arguments.list, type);
    // The scan validated every position this pass can reach.
    if (position < 1 || position > arguments.highest)
        abort();
    return arguments.values[position];
}

template <typename Unsigned>
char *Digits_PowerOfTwo(Unsigned value, char *end, int32_t shift, const char *digitSet) {
    Unsigned mask = ((Unsigned)1 << shift) - 1;
    do {
        *--end = digitSet[value & mask];
        value >>= shift;
    } while (value != 0);
    return end;
}

template <typename Unsigned>
char *Digits_Pairs(Unsigned value, char *end) {
    while (value >= 100) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        memcpy(end, kDigitPairs + 2 * value, 2);
    } else {
        *--end = (char)('0' + value);
    }
    return end;
}

// Grouping bytes give group sizes from the right; the last one repeats, 127 ends grouping.
template <typename Unsigned>
char *Digits_Grouped(Unsigned value, char *end, char separator, const char *grouping) {
    const unsigned char *groupSize = (const unsigned char *)grouping;
    uint32_t counter = 0;
    do {
        *--end = (char)('0' + value % 10);
        value /= 10;
        counter++;
        if (value != 0 && counter == *groupSize && *groupSize != 127) {
            *--end = separator;
            counter = 0;
            if (groupSize[1] != 0)
                groupSize++;
        }
    } while (value != 0);
    return end;
}

template <typename Unsigned>
char *Digits_WriteAs(Unsigned value, char *end, int32_t base, bool leadingZero,
                     const char *digitSet, bool group, char separator, const char *grouping) {
    if (base == 10) {
        return group ? Digits_Grouped(value, end, separator, grouping) : Digits_Pairs(value, end);
    }
    if (base == 16)
        return Digits_PowerOfTwo(value, end, 4, digitSet);
    if (base != 8)
        abort();
    end = Digits_PowerOfTwo(value, end, 3, digitSet);
    if (leadingZero && *end != '0')
        *--end = '0';
    return end;
}

// Values that fit in 32 bits take the cheaper 32-bit arithmetic.
inline char *Digits_Write(uint64_t value, char *end, int32_t base, bool leadingZero,
                          const char *digitSet, bool group, char separator, const char *grouping) {
    if (value <= 0xFFFFFFFFu) {
        return Digits_WriteAs((uint32_t)value, end, base, leadingZero, digitSet, group, separator,
                              grouping);
    }
    return Digits_WriteAs(value, end, base, leadingZero, digitSet, group, separator, grouping);
}

int32_t Integer_Bits(uint32_t modifiers) {
    if (modifiers & MOD_ANY64)
        return 64;
    if (modifiers & MOD_LONG)
        return 32;
    if (modifiers & MOD_SHORT)
        return 16;
    return (modifiers & MOD_CHAR) ? 8 : 32;
}

// The magnitude of an argument cell at the modifier's width; sets *negative for a negative value.
uint64_t Integer_Magnitude(uint64_t cell, int32_t bits, bool isSigned, bool *negative) {
    *negative = false;
    if (bits == 64) {
        *negative = isSigned && (int64_t)cell < 0;
        return *negative ? 0 - cell : cell;
    }
    int32_t shift = 32 - bits;
    uint32_t raw = (uint32_t)cell << shift;
    uint32_t value = isSigned ? (uint32_t)((int32_t)raw >> shift) : raw >> shift;
    *negative = isSigned && (int32_t)value < 0;
    return *negative ? (uint32_t)(0U - value) : value;
}

// The current locale is asked only when a conversion groups: most calls never need it.
void FormatCall_Grouping(FormatCall *call) {
    if (call->grouping != nullptr)
        return;
    const struct lconv *conventions = localeconv();
    call->grouping = conventions->grouping[0] == 0 ? noGrouping : conventions->grouping;
    call->separator = conventions->thousands_sep[0];
}

bool FormatCall_Integer(FormatCall *call, Directive *directive, const ConversionInfo &info) {
    bool negative;
    uint64_t magnitude =
        Integer_Magnitude(FormatCall_Take(call, Directive_Type(*directive)),
                          Integer_Bits(directive->modifiers), info.isSigned, &negative);
    uint32_t flags = directive->flags;
    directive->sign = negative               ? '-'
                      : !info.isSigned       ? 0
                      : (flags & FLAG_PLUS)  ? '+'
                      : (flags & FLAG_BLANK) ? ' '
                                             : 0;
    bool alternate = (flags & FLAG_ALTERNATE) != 0 && info.kind == KIND_INTEGER;
    bool group = (flags & FLAG_GROUP) != 0 && info.base == 10;
    if (group)
        FormatCall_Grouping(call);
    if (directive->precision >= 0)
        directive->flags &= ~FLAG_ZERO;
    char *end = call->scratch + sizeof call->scratch;
    char *first = end;
    if (magnitude != 0 || directive->precision != 0) {
        first = Digits_Write(magnitude, end, info.base, alternate,
                             info.upper ? upperDigits : lowerDigits, group, call->separator,
                             call->grouping);
    } else if (alternate && info.base == 8) {
        *--first = '0';
    }
    char prefix = alternate && info.base == 16 && magnitude != 0 ? directive->conversion : 0;
    int64_t minDigits = directive->precision > 0 ? directive->precision : 0;
    return FormatCall_Assemble(call, directive, first, (size_t)(end - first), minDigits, prefix);
}

// A byte string limited by the precision and cut back to a whole UTF-8 character.
bool FormatCall_Text(FormatCall *call, const Directive *directive, const char *text) {
    if (text == nullptr)
        text = nullText;
    size_t length;
    if (directive->precision >= 0) {
        const char *zero = (const char *)memchr(text, 0, (size_t)directive->precision);
        length = zero ? (size_t)(zero - text) : (size_t)directive->precision;
        length = Utf8_CutLength(text, length);
    } else {
        length = strlen(text);
    }
    return FormatCall_Assemble(call, directive, text, length, 0, 0);
}

bool FormatCall_WideText(FormatCall *call, const Directive *directive, uint64_t cell) {
    const char16_t *wide = (const char16_t *)(uintptr_t)cell;
    if (wide == nullptr)
        return FormatCall_Text(call, directive, nullptr);
    free(call->wideText);
    int64_t precision = directive->precision;
    call->wideText =
        WideString_ToUtf8(wide, (int32_t)(precision > kCountLimit ? kCountLimit : precision));
    return call->wideText != nullptr && FormatCall_Text(call, directive, call->wideText);
}

bool FormatCall_WideChar(FormatCall *call, const Directive *directive, uint64_t cell) {
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t size = wcrtomb(call->scratch, (wchar_t)(uint16_t)cell, &state);
    if (size == (size_t)-1) {
        call->sink.failed = true;
        return false;
    }
    return FormatCall_Assemble(call, directive, call->scratch, size, 0, 0);
}

bool FormatCall_Count(FormatCall *call, const Directive *directive) {
    void *target = (void *)(uintptr_t)FormatCall_Take(call, Directive_Type(*directive));
    if (target == nullptr)
        return false;
    int64_t count = call->count;
    int64_t value64 = count;
    int32_t value32 = (int32_t)count;
    int16_t value16 = (int16_t)count;
    int8_t value8 = (int8_t)count;
    switch (Integer_Bits(directive->modifiers)) {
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

// The conversions other than the usual integers and byte strings.
__attribute__((noinline)) bool FormatCall_ConvertOther(FormatCall *call, Directive *directive,
                                                       const char *letter) {
    const ConversionInfo &info = Conversion_Info(directive->conversion);
    bool wide = (directive->modifiers & MOD_LONG) != 0;
    switch (info.kind) {
        case KIND_POINTER:
            return FormatCall_Integer(call, directive, info);
        case KIND_CHAR:
            if (wide)
                return FormatCall_WideChar(call, directive, FormatCall_Take(call, TYPE_WIDE_CHAR));
            call->scratch[0] = (char)FormatCall_Take(call, TYPE_INT);
            return FormatCall_Assemble(call, directive, call->scratch, 1, 0, 0);
        case KIND_WIDE_CHAR:
            return FormatCall_WideChar(call, directive, FormatCall_Take(call, TYPE_WIDE_CHAR));
        case KIND_STRING:
        case KIND_WIDE_STRING:
            return FormatCall_WideText(call, directive, FormatCall_Take(call, TYPE_WIDE_STRING));
        case KIND_COUNT:
            return FormatCall_Count(call, directive);
        case KIND_FLOAT:
        case KIND_FLOAT_UNTYPED:
            call->sink.failed = true;
            return false;
        case KIND_HEX_FLOAT:
            FormatCall_Take(call, Directive_Type(*directive));
            [[fallthrough]];
        default:
            return FormatCall_Assemble(call, directive, letter, 1, 0, 0);
    }
}

// Performs the directive's conversion and queues its output.
inline bool FormatCall_Convert(FormatCall *call, Directive *directive, const char *letter) {
    const ConversionInfo &info = Conversion_Info(directive->conversion);
    // The two usual kinds by tests, the rest apart: a jump table's one indirect branch would
    // alternate between them.
    if (info.kind == KIND_INTEGER)
        return FormatCall_Integer(call, directive, info);
    if (info.kind == KIND_STRING && (directive->modifiers & MOD_LONG) == 0) {
        return FormatCall_Text(call, directive,
                               (const char *)(uintptr_t)FormatCall_Take(call, TYPE_STRING));
    }
    return FormatCall_ConvertOther(call, directive, letter);
}

// One directive, cursor just after its '%'. Returns the cursor after it, or null on failure; sets
// *delivers when the batch is then due for a flush (after every conversion but 'n').
// A cached directive is used in place: each entry serves one conversion.
const char *FormatCall_Directive(FormatCall *call, const char *cursor, DirectiveCache::Entry *entry,
                                 bool *delivers) {
    Directive parsed;
    Directive *directive = &parsed;
    if (entry != nullptr && !entry->directive.usesStar) {
        directive = &entry->directive;
        if (directive->position != 0)
            call->arguments.counter = directive->position;
        cursor = entry->next;
    } else {
        cursor = Directive_Parse(cursor, &call->arguments, &parsed);
    }
    if (cursor == nullptr)
        abort();  // the scan accepted every position of this format
    if (directive->conversion == 0)
        return cursor;
    if (!FormatCall_Convert(call, directive, cursor - 1))
        return nullptr;
    *delivers = directive->conversion != 'n';
    return cursor;
}

// A fixed sink's last literal run may join the batch of the conversion before it, for the final
// flush to deliver both: nothing can fail between them once the run fits the count.
bool FormatCall_JoinsLastRun(const FormatCall *call, const char *cursor, const char *percent) {
    return !call->sink.growable && *percent == 0 &&
           call->count + (int64_t)(percent - cursor) <= kCountLimit;
}

// Where the literal run before directive index stops: at its '%' or the terminator.
const char *FormatCall_NextPercent(const FormatCall *call, int32_t index, const char *cursor) {
    const DirectiveCache &cache = call->cache;
    if (index < cache.count)
        return cache.entries[index].percent;
    return index == cache.count && cache.end != nullptr ? cache.end : Format_NextPercent(cursor);
}

// percent: the format's first '%' or its terminator.
bool FormatCall_Run(FormatCall *call, const char *format, const char *percent) {
    DirectiveCache &cache = call->cache;
    const char *cursor = format;
    for (int32_t index = 0;; index++) {
        DirectiveCache::Entry *entry = index < cache.count ? &cache.entries[index] : nullptr;
        if (!FormatCall_Literal(call, cursor, (size_t)(percent - cursor)))
            return false;
        if (*percent == 0)
            return true;
        bool delivers = false;
        cursor = FormatCall_Directive(call, percent + 1, entry, &delivers);
        if (cursor == nullptr)
            return false;
        if (*cursor == 0)
            return true;  // the final flush delivers the batch
        percent = FormatCall_NextPercent(call, index + 1, cursor);
        if (delivers && !FormatCall_JoinsLastRun(call, cursor, percent)) {
            FormatCall_FlushBatch(call);
            if (call->sink.failed)
                return false;
        }
    }
}

void FormatCall_Release(FormatCall *call) {
    if (call->wideText != nullptr)
        free(call->wideText);
    if (call->arguments.values != call->frameValues)
        free((void *)call->arguments.values);
    va_end(call->list);
}

int32_t FormatCall_Fail(FormatCall *call) {
    FormatCall_Release(call);
    if (call->sink.growable) {
        free(call->sink.buffer);
    } else if (call->sink.capacity != 0) {
        call->sink.buffer[call->sink.length] = 0;
    }
    return -1;
}

size_t FormatSink_InitialCapacity(const char *format) {
    size_t length = strlen(format);
    return length == 0 ? 1 : (length + 1 + 63) / 64 * 64;
}

bool FormatSink_Grow(FormatSink *sink, size_t needed) {
    if (needed <= sink->capacity)
        return true;
    size_t capacity = (needed + sink->capacity - 1) / sink->capacity * sink->capacity;
    char *grown = (char *)realloc(sink->buffer, capacity);
    if (grown == nullptr)
        return false;
    sink->buffer = grown;
    sink->capacity = capacity;
    return true;
}

}  // namespace

int FormatSink_Flush(FormatSink *sink, PendingPieces *pending) {
    if (sink->growable && !FormatSink_Grow(sink, sink->length + (size_t)pending->total + 1)) {
        sink->failed = true;
        return 1;
    }
    if (FormatSink_DeliverWhole(sink, pending))
        return 0;
    size_t room = sink->capacity == 0 ? 0 : sink->capacity - 1 - sink->length;
    for (int32_t index = 0; index < pending->count && room != 0; index++) {
        const PendingPiece &piece = pending->pieces[index];
        size_t size = piece.size < room ? piece.size : room;
        Bytes_Copy(sink->buffer + sink->length, piece.bytes, size);
        sink->length += size;
        room -= size;
    }
    return 0;
}

namespace {

// Grouping null: the current locale's, read when a conversion first groups.
int32_t FormatEngine_Run(char **buffer, const char *grouping, char thousandsSep, size_t capacity,
                         const char *format, va_list args) {
    FormatCall call;
    call.sink = FormatSink{*buffer == nullptr, false, *buffer, capacity, 0};
    call.pending.count = 0;
    call.pending.total = 0;
    call.count = 0;
    call.grouping = grouping;
    call.separator = thousandsSep;
    call.wideText = nullptr;
    uint64_t *values = call.frameValues;
    call.cache.count = 0;
    call.cache.end = nullptr;
    va_copy(call.list, args);
    // Without "n$" every argument is used once, in order: the table would hold them just so. Only
    // a '$' after the first '%' can name a position.
    const char *percent = Format_NextPercent(format);
    if (*percent == 0 || strchr(percent + 1, '$') == nullptr) {
        call.arguments = ArgumentCursor{1, nullptr, values, 0, &call.list};
    } else {
        int32_t highest = PositionalArgs_BuildCached(format, args, &values, &call.cache);
        call.arguments = ArgumentCursor{1, nullptr, values, highest, nullptr};
    }
    if (call.arguments.highest < 0)
        return FormatCall_Fail(&call);
    if (call.sink.growable) {
        call.sink.capacity = FormatSink_InitialCapacity(format);
        call.sink.buffer = (char *)malloc(call.sink.capacity);
        if (call.sink.buffer == nullptr)
            return FormatCall_Fail(&call);
    }
    if (!FormatCall_Run(&call, format, percent))
        return FormatCall_Fail(&call);
    FormatCall_FlushBatch(&call);
    if (call.sink.failed)
        return FormatCall_Fail(&call);
    if (call.sink.capacity != 0)
        call.sink.buffer[call.sink.length] = 0;
    FormatCall_Release(&call);
    if (call.sink.growable)
        *buffer = call.sink.buffer;
    return (int32_t)call.count;
}

}  // namespace

int32_t FormatEngine_FormatLocale(char **buffer, const char *grouping, char thousandsSep,
                                  size_t capacity, const char *format, va_list args) {
    if (grouping == nullptr || grouping[0] == 0)
        grouping = noGrouping;
    return FormatEngine_Run(buffer, grouping, thousandsSep, capacity, format, args);
}

int32_t FormatEngine_Format(char **buffer, size_t capacity, const char *format, va_list args) {
    return FormatEngine_Run(buffer, nullptr, 0, capacity, format, args);
}

char *FormatEngine_DigitsU32(uint32_t value, char *end, int32_t base, bool leadingZero,
                             const char *digitSet, bool group, char separator,
                             const char *grouping) {
    return Digits_WriteAs(value, end, base, leadingZero, digitSet, group, separator, grouping);
}

char *FormatEngine_DigitsU64(uint64_t value, char *end, int32_t base, bool leadingZero,
                             const char *digitSet, bool group, char separator,
                             const char *grouping) {
    return Digits_Write(value, end, base, leadingZero, digitSet, group, separator, grouping);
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

int32_t PositionalArgs_Build(const char *format, va_list args, uint64_t **values) {
    return PositionalArgs_BuildCached(format, args, values, nullptr);
}

namespace {

int32_t PositionalArgs_BuildCached(const char *format, va_list args, uint64_t **values,
                                   DirectiveCache *cache) {
    PositionalArgs scan{};
    scan.types = scan.frameTypes;
    scan.typeCount = kFrameCells;
    ArgumentCursor arguments{1, &scan, nullptr, 0, nullptr};
    bool valid = PositionalArgs_Scan(format, &arguments, cache);
    if (valid)
        PositionalArgs_Copy(&scan, args, values);
    if (scan.types != scan.frameTypes)
        free(scan.types);
    return valid ? scan.highest : -1;
}

}  // namespace

void PositionalArgs_GrowTypes(int32_t neededIndex, int32_t **types, int32_t *size) {
    int64_t count = (int64_t)*size * 2 > (int64_t)neededIndex + 1 ? (int64_t)*size * 2
                                                                  : (int64_t)neededIndex + 1;
    // More entries than an int32 counts cannot be described, nor allocated in practice.
    if (count > kCountLimit)
        abort();
    int32_t *grown;
    if (*size == kFrameCells) {
        grown = (int32_t *)malloc((size_t)count * sizeof(int32_t));
        if (grown != nullptr)
            memcpy(grown, *types, kFrameCells * sizeof(int32_t));
    } else {
        grown = (int32_t *)realloc(*types, (size_t)count * sizeof(int32_t));
    }
    if (grown == nullptr)
        abort();
    memset(grown + *size, 0, (size_t)(count - *size) * sizeof(int32_t));
    *types = grown;
    *size = (int32_t)count;
}

namespace {

const uint8_t utf8LeadMarks[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};

bool Utf16_IsHigh(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool Utf16_IsLow(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point at *source and the units it takes, or a result code when it cannot be taken.
int32_t Utf16_Next(const char16_t *source, const char16_t *sourceEnd, bool tolerate,
                   uint32_t *codePoint, int32_t *units) {
    uint32_t unit = source[0];
    *codePoint = unit;
    *units = 1;
    if (Utf16_IsHigh(unit)) {
        if (source + 1 == sourceEnd)
            return UTF16_TRUNCATED_PAIR;
        if (Utf16_IsLow(source[1])) {
            *codePoint = 0x10000 + (unit - 0xD800) * 0x400 + (source[1] - 0xDC00u);
            *units = 2;
            return UTF16_DONE;
        }
    }
    bool lone = Utf16_IsHigh(unit) || Utf16_IsLow(unit);
    return lone && !tolerate ? UTF16_LONE_SURROGATE : UTF16_DONE;
}

// Converts up to the first character that is not ASCII, or up to a full output.
void Utf16_AsciiRun(const char16_t **source, const char16_t *sourceEnd, char **output,
                    char *outputEnd) {
    const char16_t *from = *source;
    char *to = *output;
    while (from < sourceEnd && to < outputEnd && *from < 0x80)
        *to++ = (char)*from++;
    *source = from;
    *output = to;
}

}  // namespace

int32_t Utf16_ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **output,
                     char *outputEnd, bool tolerate) {
    for (;;) {
        Utf16_AsciiRun(source, sourceEnd, output, outputEnd);
        if (*source == sourceEnd)
            return UTF16_DONE;
        uint32_t codePoint;
        int32_t units;
        int32_t code = Utf16_Next(*source, sourceEnd, tolerate, &codePoint, &units);
        if (code != UTF16_DONE)
            return code;
        int32_t length = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
        if (outputEnd - *output < length)
            return UTF16_OUTPUT_FULL;
        unsigned char *bytes = (unsigned char *)*output;
        for (int32_t index = length - 1; index > 0; index--) {
            bytes[index] = (unsigned char)(0x80 | (codePoint & 0x3F));
            codePoint >>= 6;
        }
        bytes[0] = (unsigned char)(utf8LeadMarks[length] | codePoint);
        *output += length;
        *source += units;
    }
}

char *WideString_ToUtf8(const char16_t *string, int32_t limit) {
    size_t units = 0;
    while (string[units] != 0)
        units++;
    size_t budget = units * 2;
    if (limit >= 0 && (size_t)limit < budget)
        budget = (size_t)limit;
    char *buffer = (char *)malloc(budget + 4);
    if (buffer == nullptr)
        return nullptr;
    for (;;) {
        const char16_t *source = string;
        char *output = buffer;
        int32_t code =
            Utf16_ToUtf8(&source, string + units, &output, buffer + budget, tolerateLoneSurrogates);
        bool keep = code == UTF16_DONE ||
                    (code == UTF16_OUTPUT_FULL && limit >= 0 && budget == (size_t)limit);
        if (code == UTF16_TRUNCATED_PAIR || code == UTF16_LONE_SURROGATE) {
            if (!tolerateLoneSurrogates) {
                free(buffer);
                return nullptr;
            }
            keep = true;
        } else if (code != UTF16_DONE && code != UTF16_OUTPUT_FULL) {
            NOT_IMPLEMENTED();
        }
        if (keep) {
            memset(output, 0, 4);
            return buffer;
        }
        budget *= 2;
        if (limit >= 0 && (size_t)limit < budget)
            budget = (size_t)limit;
        char *grown = (char *)realloc(buffer, budget + 4);
        if (grown == nullptr) {
            free(buffer);
            return nullptr;
        }
        buffer = grown;
    }
}
