// Bounded, checked and allocating string helpers on top of the format engine.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/base/base.h"

// Formats into buffer (size bytes, terminator included). Returns the text's length when it fits;
// otherwise -1 with the text cut at a UTF-8 character boundary and terminated (size > 0). A null
// buffer gives -1 and nothing is written.
int32_t String_FormatInto(char *buffer, size_t size, const char *format, va_list args);

// As String_FormatInto, but ends the process with "Buffer too small" when the text does not fit.
int32_t String_FormatChecked(char *buffer, size_t size, const char *format, ...)
    PLIX_PRINTF_FORMAT(3, 4);

// Copies source with its terminator; ends the process when it does not fit in size bytes.
char *String_CopyChecked(char *destination, const char *source, size_t size);

// A new heap string (free it with free); *length (if given) receives its length. Without failHard
// a failure gives null and leaves *length alone; with it the process ends.
char *String_FormatAllocV(size_t *length, const char *format, va_list args, bool failHard);
char *String_FormatAlloc(size_t *length, const char *format, ...) PLIX_PRINTF_FORMAT(2, 3);
char *String_FormatAllocVChecked(size_t *length, const char *format, va_list args);
