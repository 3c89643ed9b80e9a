// What the log writer shares with the fatal path beside it, and no other module uses.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// The C runtime's own bounded formatter in truncating mode: at most size - 1 characters and a NUL
// right after them, also when the runtime stopped at a conversion it could not make. Returns the
// count, or -1 when the text was cut or could not be formatted.
int32_t crtFormatV(char *buffer, size_t size, const char *format, va_list args);
