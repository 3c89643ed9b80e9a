// The format engine: printf-style formatting into a fixed or a growable buffer, with positional
// arguments and wide (UTF-16) characters and strings.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Formats into *buffer (a fixed buffer of capacity bytes) or, when *buffer is null, into a new heap
// buffer stored in *buffer on success. Returns the length of the complete output, also when a fixed
// buffer cut it, or -1 on failure. Grouping and separator come from the current locale.
int32_t FormatEngine_Format(char **buffer, size_t capacity, const char *format, va_list args);
int32_t FormatEngine_FormatLocale(char **buffer, const char *grouping, char thousandsSep,
                                  size_t capacity, const char *format, va_list args);
