// Fatal errors: Panic, the fatal checks and the allocation helpers.
#pragma once

#include <stddef.h>

#if defined(__clang__) || defined(__GNUC__)
#define PLIX_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define PLIX_PRINTF_FORMAT(formatIndex, firstArg)
#endif

// Logs the text (and on the first panic the banner, a backtrace and a minidump), copies it to
// standard output and ends the process with exit code 1. Formatted by the C runtime's formatter.
[[noreturn]] void Panic(const char *format, ...) PLIX_PRINTF_FORMAT(1, 2);
[[noreturn]] void PanicOutOfMemory(void);

void *CallocOrPanic(size_t count, size_t size);
void *MallocOrPanic(size_t size);
char *StrdupOrPanic(const char *string);

#define VERIFY(condition)                                 \
    do {                                                  \
        if (!(condition)) {                               \
            Panic("VERIFY %s:%d \n", __FILE__, __LINE__); \
        }                                                 \
    } while (0)

#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d \n", __FILE__, __LINE__)
