/*
 * Gives the va_list functions of the formatter a variadic face: each entry starts a list, hands it
 * on once, ends it and returns the outcome. Whether the engine writes into a fixed buffer or
 * allocates one depends on the buffer pointer it is given.
 */
#include "tests/string/format_calls.h"

#include <cstdarg>

#include "lib/string/format.h"
#include "lib/string/str.h"

int32_t TestFormat_Fixed(char *buffer, size_t capacity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = FormatEngine_Format(&buffer, capacity, format, args);
    va_end(args);
    return result;
}

char *TestFormat_Growable(int32_t *result, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Null with capacity 0 asks the engine for a buffer of its own, which it stores here; the
    // caller has to free it.
    char *buffer = nullptr;
    *result = FormatEngine_Format(&buffer, 0, format, args);
    va_end(args);
    return buffer;
}

int32_t TestFormat_Into(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = String_FormatInto(buffer, size, format, args);
    va_end(args);
    return result;
}

char *TestFormat_AllocV(size_t *length, bool failHard, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *string = String_FormatAllocV(length, format, args, failHard);
    va_end(args);
    return string;
}
