// The format engine's compile-time tables: its fixed texts, the character classes of the directive
// grammar, what each conversion letter does and how each argument type is read from the list.
// They are constexpr so that a lookup with a constant key folds away.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixed texts; pieces point into them, so they outlive every batch.
inline constexpr char kPadStrings[] = "                0000000000000000";
inline constexpr const char *kBlankPad = kPadStrings;
inline constexpr const char *kZeroPad = kPadStrings + 16;
inline constexpr int64_t kPadPiece = 16;  // the longest piece of a pad
inline constexpr char kLowerDigits[] = "0123456789abcdef?";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF?";
inline constexpr char kNullText[] = "(null)";
inline constexpr char kNoGrouping[] = "\x7f";  // stands for an empty grouping: groups nothing

// How a digit writer spells a number.
struct DigitStyle {
    int32_t base;          // 8, 10 or 16
    bool leadingZero;      // octal: a leading '0' unless the first digit is one
    char separator;        // between groups
    const char *digitSet;  // the digits of bases 8 and 16
    const char *grouping;  // base 10: group sizes from the right, the last repeating and 127
                           // ending grouping; null for no grouping
};

// The styles of the conversion letters, by ConversionInfo::style.
enum DigitStyleIndex : uint8_t {
    kStyleNone,
    kStyleDecimal,
    kStyleOctal,
    kStyleLowerHex,
    kStyleUpperHex,
};
inline constexpr DigitStyle kDigitStyles[] = {{10, false, 0, kLowerDigits, nullptr},
                                              {10, false, 0, kLowerDigits, nullptr},
                                              {8, false, 0, kLowerDigits, nullptr},
                                              {16, false, 0, kLowerDigits, nullptr},
                                              {16, false, 0, kUpperDigits, nullptr}};

// Flags are bits indexed by the flag character, as the characters all lie in ' '..'0' (the mask
// keeps any other character's shift defined).
constexpr uint32_t flagBit(char character) { return 1U << ((character - ' ') & 31); }
inline constexpr uint32_t kFlagAlternate = flagBit('#');
inline constexpr uint32_t kFlagLeft = flagBit('-');
inline constexpr uint32_t kFlagPlus = flagBit('+');
inline constexpr uint32_t kFlagBlank = flagBit(' ');
inline constexpr uint32_t kFlagZero = flagBit('0');
inline constexpr uint32_t kFlagGroup = flagBit('\'');

// Length modifiers accumulate as bits.
inline constexpr uint32_t kModChar = 1, kModShort = 2, kModLong = 4, kMod64 = 8, kModIntmax = 16,
                          kModSize = 32, kModPtrdiff = 64;
// size_t and ptrdiff_t are as wide as a pointer: 64 bits on x64, 32 on x86 (one stack slot there).
inline constexpr uint32_t kModPointerWide = kModSize | kModPtrdiff;
inline constexpr bool kPointerIs64 = sizeof(void *) == 8;
inline constexpr uint32_t kModAny64 = kMod64 | kModIntmax | (kPointerIs64 ? kModPointerWide : 0);
inline constexpr uint32_t kModAny32 = kModLong | (kPointerIs64 ? 0 : kModPointerWide);

enum CharClass : uint8_t {
    kClassConversion,
    kClassEnd,
    kClassFlag,
    kClassDigit,
    kClassStar,
    kClassDot,
    kClassModifier
};

enum ConversionKind : uint8_t {
    kKindOther,  // printed as itself, takes no argument
    kKindInteger,
    kKindPointer,
    kKindChar,  // wide with the long modifier
    kKindWideChar,
    kKindString,  // wide with the long modifier
    kKindWideString,
    kKindCount,
    kKindFloat,         // typed as a floating argument; fails the call
    kKindFloatUntyped,  // 'F': fails the call, types nothing
    kKindHexFloat,      // 'a', 'A': printed as itself, but its argument is skipped
};

struct ConversionInfo {
    uint8_t kind;
    uint8_t style;  // DigitStyleIndex of the integer conversions
    bool isSigned;
    uint32_t addedModifiers;  // 'D', 'U' and 'O' are the long forms
};

struct CharTables {
    uint8_t classes[256];
    ConversionInfo conversions[256];
    uint32_t modifierSingle[128];  // what the first use of a modifier letter sets
    uint32_t modifierDouble[128];  // what a repeat turns it into (h: char, l: 64 bit)
};

constexpr CharTables makeCharTables() {
    CharTables tables{};
    for (char flag : "#-+ 0'") {
        tables.classes[static_cast<uint8_t>(flag)] = kClassFlag;
    }
    for (char digit = '1'; digit <= '9'; digit++) {
        tables.classes[static_cast<uint8_t>(digit)] = kClassDigit;
    }
    tables.classes[static_cast<uint8_t>('*')] = kClassStar;
    tables.classes[static_cast<uint8_t>('.')] = kClassDot;
    tables.classes[0] = kClassEnd;
    const struct {
        char letter;
        uint32_t single, repeat;
    } modifiers[] = {
        {'h', kModShort, kModChar}, {'l', kModLong, kMod64},       {'L', kMod64, kMod64},
        {'q', kMod64, kMod64},      {'j', kModIntmax, kModIntmax}, {'t', kModPtrdiff, kModPtrdiff},
        {'z', kModSize, kModSize},  {'Z', kModSize, kModSize},     {'I', kModSize, kModSize}};
    for (auto modifier : modifiers) {
        tables.classes[static_cast<uint8_t>(modifier.letter)] = kClassModifier;
        tables.modifierSingle[static_cast<uint8_t>(modifier.letter)] = modifier.single;
        tables.modifierDouble[static_cast<uint8_t>(modifier.letter)] = modifier.repeat;
    }
    const struct {
        char letter;
        ConversionInfo info;
    } conversions[] = {{'d', {kKindInteger, kStyleDecimal, true, 0}},
                       {'i', {kKindInteger, kStyleDecimal, true, 0}},
                       {'D', {kKindInteger, kStyleDecimal, true, kModLong}},
                       {'u', {kKindInteger, kStyleDecimal, false, 0}},
                       {'U', {kKindInteger, kStyleDecimal, false, kModLong}},
                       {'o', {kKindInteger, kStyleOctal, false, 0}},
                       {'O', {kKindInteger, kStyleOctal, false, kModLong}},
                       {'x', {kKindInteger, kStyleLowerHex, false, 0}},
                       {'X', {kKindInteger, kStyleUpperHex, false, 0}},
                       {'p', {kKindPointer, kStyleUpperHex, false, kMod64}},
                       {'c', {kKindChar, kStyleNone, false, 0}},
                       {'C', {kKindWideChar, kStyleNone, false, 0}},
                       {'s', {kKindString, kStyleNone, false, 0}},
                       {'S', {kKindWideString, kStyleNone, false, 0}},
                       {'n', {kKindCount, kStyleNone, false, 0}},
                       {'e', {kKindFloat, kStyleNone, false, 0}},
                       {'E', {kKindFloat, kStyleNone, false, 0}},
                       {'f', {kKindFloat, kStyleNone, false, 0}},
                       {'g', {kKindFloat, kStyleNone, false, 0}},
                       {'G', {kKindFloat, kStyleNone, false, 0}},
                       {'F', {kKindFloatUntyped, kStyleNone, false, 0}},
                       {'a', {kKindHexFloat, kStyleNone, false, 0}},
                       {'A', {kKindHexFloat, kStyleNone, false, 0}}};
    for (auto conversion : conversions) {
        tables.conversions[static_cast<uint8_t>(conversion.letter)] = conversion.info;
    }
    return tables;
}

inline constexpr CharTables kCharTables = makeCharTables();

constexpr const ConversionInfo &conversionInfo(char conversion) {
    return kCharTables.conversions[static_cast<uint8_t>(conversion)];
}

// Type codes of argument positions: how each is read from the argument list.
enum : int32_t {
    kTypeNone = 0,
    kTypeShortPointer = 1,
    kTypeInt = 2,
    kTypeUnsigned = 3,
    kTypeIntPointer = 4,
    kTypeLong = 5,
    kTypeUnsignedLong = 6,
    kTypeLongPointer = 7,
    kTypeInt64 = 8,
    kTypeUint64 = 9,
    kTypeInt64Pointer = 10,
    kTypePtrdiff = 11,
    kTypePtrdiffPointer = 12,
    kTypeSize = 13,
    kTypeSizePointer = 14,
    kTypeIntmax = 15,
    kTypeUintmax = 16,
    kTypeIntmaxPointer = 17,
    kTypePointer = 18,
    kTypeString = 19,
    kTypeCharPointer = 20,
    kTypeDouble = 21,
    kTypeLongDouble = 22,
    kTypeWideChar = 23,
    kTypeWideString = 24,
    kTypeCountOfCodes
};

struct TypeRule {
    uint32_t modifier;  // 0 ends a rule list and always matches
    int32_t type;
};

inline constexpr TypeRule kSignedRules[] = {{kModIntmax, kTypeIntmax},   {kModSize, kTypeSize},
                                            {kModPtrdiff, kTypePtrdiff}, {kMod64, kTypeInt64},
                                            {kModLong, kTypeLong},       {0, kTypeInt}};
inline constexpr TypeRule kUnsignedRules[] = {{kModIntmax, kTypeUintmax},    {kModSize, kTypeSize},
                                              {kModPtrdiff, kTypePtrdiff},   {kMod64, kTypeUint64},
                                              {kModLong, kTypeUnsignedLong}, {0, kTypeUnsigned}};
inline constexpr TypeRule kCountRules[] = {
    {kModIntmax, kTypeIntmaxPointer}, {kModPtrdiff, kTypePtrdiffPointer},
    {kModSize, kTypeSizePointer},     {kMod64, kTypeInt64Pointer},
    {kModLong, kTypeLongPointer},     {kModShort, kTypeShortPointer},
    {kModChar, kTypeCharPointer},     {0, kTypeIntPointer}};

template <size_t count>
constexpr int32_t typeByModifiers(const TypeRule (&rules)[count], uint32_t modifiers) {
    if (modifiers == 0) {
        return rules[count - 1].type;
    }
    const TypeRule *rule = rules;
    while (rule->modifier != 0 && (modifiers & rule->modifier) == 0) {
        rule++;
    }
    return rule->type;
}

// The type the scan records for a conversion, or kTypeNone when it takes no argument.
constexpr int32_t typeOfConversion(const ConversionInfo &info, uint32_t modifiers) {
    bool wide = (modifiers & kModLong) != 0;
    switch (info.kind) {
        case kKindInteger:
            return info.isSigned ? typeByModifiers(kSignedRules, modifiers)
                                 : typeByModifiers(kUnsignedRules, modifiers);
        case kKindCount:
            return typeByModifiers(kCountRules, modifiers);
        case kKindPointer:
            return kTypePointer;
        case kKindChar:
            return wide ? kTypeWideChar : kTypeInt;
        case kKindWideChar:
            return kTypeWideChar;
        case kKindString:
            return wide ? kTypeWideString : kTypeString;
        case kKindWideString:
            return kTypeWideString;
        case kKindFloat:
        case kKindHexFloat:
            return (modifiers & kMod64) ? kTypeLongDouble : kTypeDouble;
        default:
            return kTypeNone;
    }
}

// The type of each conversion letter without modifiers of its own, the usual case.
struct PlainTypes {
    int8_t types[256];
};

constexpr PlainTypes makePlainTypes() {
    PlainTypes plain{};
    for (int32_t letter = 0; letter < 256; letter++) {
        const ConversionInfo &info = kCharTables.conversions[letter];
        plain.types[letter] = static_cast<int8_t>(typeOfConversion(info, info.addedModifiers));
    }
    return plain;
}

inline constexpr PlainTypes kPlainTypes = makePlainTypes();

enum ReadKind : uint8_t {
    kReadInt,
    kReadWide,
    kReadInt64,
    kReadPointer,
    kReadDouble,
    kReadLongDouble
};

// How each type code is read from the list, by code. ptrdiff_t and size_t take a pointer's slot.
inline constexpr ReadKind kReadKinds[kTypeCountOfCodes] = {
    kReadInt,     kReadPointer, kReadInt,        kReadInt,     kReadPointer,
    kReadInt,     kReadInt,     kReadPointer,    kReadInt64,   kReadInt64,
    kReadPointer, kReadPointer, kReadPointer,    kReadPointer, kReadPointer,
    kReadInt64,   kReadInt64,   kReadPointer,    kReadPointer, kReadPointer,
    kReadPointer, kReadDouble,  kReadLongDouble, kReadWide,    kReadPointer};
