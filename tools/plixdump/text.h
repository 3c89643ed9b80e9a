// Numbers as text for plixdump's lines, the same on every platform (no printf, no locale).
#pragma once

#include <stdint.h>

#include <string>

std::string Text_Decimal(uint64_t value);

// "0x" and at least `digits` lower-case hexadecimal digits.
std::string Text_Hex(uint64_t value, int digits = 1);
