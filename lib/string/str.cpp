#include "lib/string/str.h"

#include <cstring>

#include "lib/string/format.h"
#include "lib/base/base.h"
#include "lib/string/utf.h"

int32_t String_FormatInto(char *buffer, size_t size, const char *format, va_list args) {
    // A null buffer would send the engine into its growable mode.
    if (buffer == nullptr) {
        return -1;
    }
    int32_t result = FormatEngine_Format(&buffer, size, format, args);
    if (result >= 0 && static_cast<size_t>(result) < size) {
        return result;
    }
    if (size == 0) {
        return -1;
    }
    // A cut text fills the buffer; after a failure the engine has terminated what it delivered.
    size_t delivered = result >= 0 ? size - 1 : strlen(buffer);
    buffer[Utf8_CutLength(buffer, delivered)] = 0;
    return -1;
}

int32_t String_FormatChecked(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = String_FormatInto(buffer, size, format, args);
    va_end(args);
    if (result < 0) {
        Panic("%s:%d Buffer too small\n", __FILE__, __LINE__);
    }
    return result;
}

char *String_CopyChecked(char *destination, const char *source, size_t size) {
    size_t length = strlen(source);
    if (length >= size) {
        Panic("%s:%d Buffer too small\n", __FILE__, __LINE__);
    }
    memcpy(destination, source, length + 1);
    return destination;
}

char *String_FormatAllocV(size_t *length, const char *format, va_list args, bool failHard) {
    char *string = nullptr;
    int32_t result = FormatEngine_Format(&string, 0, format, args);
    if (result >= 0 && length != nullptr) {
        *length = static_cast<size_t>(result);
    }
    if (failHard) {
        // Their interface has no failure result: out of memory or a bad format ends the process.
        VERIFY(string != nullptr);
    }
    return string;
}

char *String_FormatAlloc(size_t *length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *string = String_FormatAllocV(length, format, args, true);
    va_end(args);
    return string;
}

// The caller keeps ownership of args and must call va_end.
char *String_FormatAllocVChecked(size_t *length, const char *format, va_list args) {
    return String_FormatAllocV(length, format, args, true);
}
