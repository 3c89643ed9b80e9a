/*
 * Converts unsigned integers to digit strings through one shared std::to_chars helper.
 */
#include "tools/plixdump/text.h"

#include <charconv>

namespace {

std::string digitsOf(uint64_t value, int base) {
    // Enough for 64 bits in base 10 (20 digits) or base 16 (16 digits); base 2 would need 64.
    char digits[24];
    std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    return std::string(digits, result.ptr);
}

}  // namespace

std::string Text_Decimal(uint64_t value) { return digitsOf(value, 10); }

std::string Text_Hex(uint64_t value, int digits) {
    std::string hex = digitsOf(value, 16);
    if (hex.size() < static_cast<size_t>(digits)) {
        hex.insert(0, digits - hex.size(), '0');
    }
    return "0x" + hex;
}
