/*
 * Turns numbers, times and raw bytes into text without locale or stream state. The number and time
 * functions build on one digit converter, and the hexadecimal form serves both the upper-case
 * variant and the escapes in displayed text. That display path walks its input once, copying
 * recognised UTF-8 characters whole and testing other bytes singly.
 */
#include "tools/plixdump/text.h"

#include <charconv>

namespace {

std::string digitsOf(uint64_t value, int base) {
    // Room for the 20 decimal or 16 hexadecimal digits of the largest value; base 2 would need 64.
    char digits[24];
    std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    // std::to_chars writes no terminator, so the end comes from result.ptr.
    return std::string(digits, result.ptr);
}

std::string twoDigits(uint32_t value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

// The length of the UTF-8 character of at least U+00A0 that starts the text, or 0 when it does
// not start with one: a C1 character and a broken sequence are escaped byte by byte.
size_t printableCharacter(std::string_view text) {
    // Reads the first byte unchecked, so the text must not be empty.
    auto lead = static_cast<unsigned char>(text[0]);
    size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || length > text.size() || lead >= 0xF5) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    bool c1 = lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    return c1 ? 0 : length;
}

bool isControl(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F ||
           (byte >= 0x80 && byte < 0xA0);
}

}  // namespace

std::string Text_Decimal(uint64_t value) { return digitsOf(value, 10); }

std::string Text_Hex(uint64_t value, int digits) {
    std::string hex = digitsOf(value, 16);
    if (hex.size() < static_cast<size_t>(digits)) {
        // Pads only: 0x1234 with two digits stays "0x1234".
        hex.insert(0, digits - hex.size(), '0');
    }
    return "0x" + hex;
}

std::string Text_UpperHex(uint64_t value, int digits) {
    std::string hex = Text_Hex(value, digits).substr(2);
    for (char &c : hex) {
        c = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return hex;
}

// Days to a civil date: the proleptic Gregorian calendar in eras of 400 years.
std::string Text_Time(uint32_t seconds) {
    // Counts days from 1 March of year 0, so a leap day falls at the end of its counted year.
    int64_t days = seconds / 86400 + 719468;
    uint32_t daySeconds = seconds % 86400;
    int64_t era = days / 146097;
    auto dayOfEra = static_cast<uint32_t>(days - era * 146097);
    uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    uint32_t monthIndex = (5 * dayOfYear + 2) / 153;
    uint32_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    uint32_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February belong to the counted year before. For 0 seconds, yearOfEra is 369, era
    // 4 and month 1, giving 369 + 1600 + 1 = 1970.
    int64_t year = yearOfEra + era * 400 + (month <= 2);
    return digitsOf(static_cast<uint64_t>(year), 10) + "-" + twoDigits(month) + "-" +
           twoDigits(day) + "T" + twoDigits(daySeconds / 3600) + ":" +
           twoDigits(daySeconds / 60 % 60) + ":" + twoDigits(daySeconds % 60) + "Z";
}

std::string Text_Shown(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        size_t character = byte >= 0x80 ? printableCharacter(text.substr(i)) : 0;
        if (character != 0) {
            shown.append(text.substr(i, character));
            // Skips the whole character, so its continuation bytes are not mistaken for lone C1
            // bytes.
            i += character;
        } else if (isControl(byte) || (byte == 0xC2 && i + 1 < text.size() &&
                                       static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                                       static_cast<unsigned char>(text[i + 1]) >= 0x80)) {
            // Offset 2 drops the "0x". For C2 85, this pass writes \xC2 in lower case as \xc2, and
            // the next writes \x85.
            shown.append("\\x").append(Text_Hex(byte, 2), 2);
            i++;
        } else {
            shown.push_back(text[i++]);
        }
    }
    return shown;
}
