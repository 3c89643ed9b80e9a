// The directive grammar of the format engine, shared by the positional scan and the formatting
// pass: flags, width, precision (either from '*'), position ("n$") and length modifiers, then the
// conversion letter. Also the search for the next directive.
#include "lib/string/format_internal.h"

namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of the lowest zero byte of word is set (higher bytes may show false positives).
inline uint64_t zeroBytes(uint64_t word) { return (word - kLowBits) & ~word & kHighBits; }

// Records the type of a position (scan) or returns its cell (formatting), read from the list when
// there is no table. False on a bad position.
bool useArgument(ArgumentCursor *arguments, int64_t position, int32_t type, uint64_t *cell) {
    if (!validPosition(position)) {
        return false;
    }
    int32_t index = static_cast<int32_t>(position);
    if (arguments->list != nullptr) {
        *cell = readArgument(arguments->list, type);
        return true;
    }
    if (arguments->scan != nullptr) {
        PositionalArgs_Type(arguments->scan, index, type);
        *cell = 0;
        return true;
    }
    // Both passes read the format with the same grammar, so this holds unless memory was corrupted.
    if (index > arguments->highest) {
        CannotHappen();
    }
    *cell = arguments->values[index];
    return true;
}

// A decimal number, saturated just above the count limit so that it never overflows.
const char *parseNumber(const char *cursor, int64_t *number) {
    int64_t value = 0;
    for (; *cursor >= '0' && *cursor <= '9'; cursor++) {
        value = value * 10 + (*cursor - '0');
        if (value > kCountLimit) {
            value = kCountLimit + 1;
        }
    }
    *number = value;
    return cursor;
}

// The int argument of a '*' (cursor just after it): "n$" names its position, else the counter.
const char *parseStar(const char *cursor, ArgumentCursor *arguments, Directive *directive,
                      int32_t *value) {
    directive->usesStar = true;
    int64_t position;
    const char *after = parseNumber(cursor, &position);
    if (after != cursor && *after == '$') {
        arguments->positionSeen = true;
        cursor = after + 1;
    } else {
        position = arguments->counter++;
    }
    uint64_t cell;
    if (!useArgument(arguments, position, kTypeInt, &cell)) {
        return nullptr;
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(cell));
    return cursor;
}

const char *parseWidth(const char *cursor, ArgumentCursor *arguments, Directive *directive) {
    if (*cursor == '*') {
        int32_t width = 0;
        cursor = parseStar(cursor + 1, arguments, directive, &width);
        if (width < 0) {
            directive->flags |= kFlagLeft;
        }
        directive->width = width < 0 ? -static_cast<int64_t>(width) : width;
        return cursor;
    }
    int64_t number;
    cursor = parseNumber(cursor, &number);
    if (*cursor == '$') {
        arguments->positionSeen = true;
        arguments->counter = number;
        directive->position = number;
        return cursor + 1;
    }
    directive->width = number;
    return cursor;
}

const char *parsePrecision(const char *cursor, ArgumentCursor *arguments, Directive *directive) {
    if (*cursor == '*') {
        int32_t precision = 0;
        cursor = parseStar(cursor + 1, arguments, directive, &precision);
        directive->precision = precision < 0 ? -1 : precision;
        return cursor;
    }
    return parseNumber(cursor, &directive->precision);
}

const char *parseModifier(const char *cursor, uint32_t *modifiers) {
    uint8_t letter = static_cast<uint8_t>(*cursor);
    // cursor[1] is read only when it is no terminator, so cursor[2] is never past the format.
    if (letter == 'I' && cursor[1] == '6' && cursor[2] == '4') {
        *modifiers |= kMod64;
        return cursor + 3;
    }
    if (letter == 'I' && cursor[1] == '3' && cursor[2] == '2') {
        return cursor + 3;
    }
    uint32_t single = kCharTables.modifierSingle[letter];
    if (*modifiers & single) {
        *modifiers = (*modifiers & ~single) | kCharTables.modifierDouble[letter];
    } else {
        *modifiers |= single;
    }
    return cursor + 1;
}

}  // namespace

// Short runs go eight bytes at a time in aligned words, which never cross a page but may read
// past the terminator, so the address sanitizer must not watch them; long runs go to the C
// library's vector scan.
__attribute__((no_sanitize("address"))) const char *nextPercentApart(const char *cursor) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(cursor) & 7;
    const char *word = cursor - offset;
    uint64_t bytes;
    memcpy(&bytes, word, 8);
    bytes |= (1ULL << (8 * offset)) - 1;  // bytes before the cursor never match
    for (int32_t words = 0; words < 4; words++) {
        uint64_t found = zeroBytes(bytes) | zeroBytes(bytes ^ (kLowBits * '%'));
        if (found != 0) {
            return word + (__builtin_ctzll(found) >> 3);
        }
        word += 8;
        memcpy(&bytes, word, 8);
    }
    const char *percent = strchr(word, '%');
    return percent != nullptr ? percent : word + strlen(word);
}

namespace {

// Flags and width, after an "n$" when the format names the argument's position.
const char *parseFlagsAndWidth(const char *cursor, ArgumentCursor *arguments,
                               Directive *directive) {
    const CharTables &tables = kCharTables;
    if (tables.classes[static_cast<uint8_t>(*cursor)] == kClassDigit) {
        cursor = parseNumber(cursor, &directive->width);
        if (*cursor != '$') {
            return cursor;
        }
        arguments->positionSeen = true;
        arguments->counter = directive->width;
        directive->position = directive->width;
        directive->width = 0;
        cursor++;
    }
    while (tables.classes[static_cast<uint8_t>(*cursor)] == kClassFlag) {
        directive->flags |= flagBit(*cursor++);
    }
    if (tables.classes[static_cast<uint8_t>(*cursor)] == kClassDigit) {
        cursor = parseNumber(cursor, &directive->width);
        if (*cursor == '$') {
            return nullptr;
        }
    }
    return cursor;
}

// The usual order, position, flags, width, precision, modifiers and the letter, without '*'; null
// for anything else, which the general loop takes from the start.
const char *parseInOrder(const char *cursor, ArgumentCursor *arguments, Directive *directive) {
    const CharTables &tables = kCharTables;
    cursor = parseFlagsAndWidth(cursor, arguments, directive);
    if (cursor == nullptr) {
        return nullptr;
    }
    if (*cursor == '.') {
        if (cursor[1] == '*') {
            return nullptr;
        }
        cursor = parseNumber(cursor + 1, &directive->precision);
    }
    while (tables.classes[static_cast<uint8_t>(*cursor)] == kClassModifier) {
        cursor = parseModifier(cursor, &directive->modifiers);
    }
    if (tables.classes[static_cast<uint8_t>(*cursor)] != kClassConversion) {
        return nullptr;
    }
    directive->conversion = *cursor;
    directive->modifiers |= conversionInfo(*cursor).addedModifiers;
    return cursor + 1;
}

// Any order, and as often as the format says: the last width or precision holds.
__attribute__((noinline)) const char *parseAnyOrder(const char *cursor, ArgumentCursor *arguments,
                                                    Directive *directive) {
    for (;;) {
        char character = *cursor;
        switch (kCharTables.classes[static_cast<uint8_t>(character)]) {
            case kClassEnd:
                return cursor;
            case kClassFlag:
                directive->flags |= flagBit(character);
                cursor++;
                break;
            case kClassDigit:
            case kClassStar:
                cursor = parseWidth(cursor, arguments, directive);
                if (cursor == nullptr) {
                    return nullptr;
                }
                break;
            case kClassDot:
                cursor = parsePrecision(cursor + 1, arguments, directive);
                if (cursor == nullptr) {
                    return nullptr;
                }
                break;
            case kClassModifier:
                cursor = parseModifier(cursor, &directive->modifiers);
                break;
            default:
                directive->conversion = character;
                directive->modifiers |= conversionInfo(character).addedModifiers;
                return cursor + 1;
        }
    }
}

}  // namespace

__attribute__((noinline)) const char *Directive_ParseFull(const char *cursor,
                                                          ArgumentCursor *arguments,
                                                          Directive *directive) {
    const char *after = parseInOrder(cursor, arguments, directive);
    if (after != nullptr) {
        return after;
    }
    // The usual order changes the arguments only by a leading "n$", which the general loop reads
    // again just so.
    *directive = kEmptyDirective;
    return parseAnyOrder(cursor, arguments, directive);
}
