// Numbers, times and untrusted text as plixdump shows them, the same on every platform (no printf,
// no locale).
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

std::string Text_Decimal(uint64_t value);

// "0x" and at least `digits` lower-case hexadecimal digits.
std::string Text_Hex(uint64_t value, int digits = 1);

// Upper-case hexadecimal digits, exactly `digits` of them, without "0x" (code ids, debug ids).
std::string Text_UpperHex(uint64_t value, int digits);

// Seconds since 1970 as "2027-01-01T00:48:42Z".
std::string Text_Time(uint32_t seconds);

// The dump's text for a terminal: control characters (C0 but tab and line ends, DEL, and C1:
// U+0080 to U+009F, or a byte 0x80 to 0x9F that is not part of a character above them) as \xNN.
std::string Text_Shown(std::string_view text);
