// The floor every module stands on: format checking and the ways to fail. Header only; Panic is
// defined by the core library (lib/umlib/panic.cpp), or by a test that links its own.
#pragma once

#include <stdlib.h>

// Formats follow the Windows C runtime's conventions (%I64u, %Id, %S), which clang checks on a
// Windows target. A host compiler knows only its own printf, whose `l` and `S` differ: no check.
#if defined(_WIN32) && (defined(__clang__) || defined(__GNUC__))
#define PLIX_PRINTF_FORMAT(formatIndex, firstArg) \
    __attribute__((format(printf, formatIndex, firstArg)))
#else
#define PLIX_PRINTF_FORMAT(formatIndex, firstArg)
#endif

// Logs the text (and on the first panic the banner, a backtrace and a minidump), copies it to
// standard output and ends the process with exit code 1. Formatted by the C runtime's own
// formatter (crtFormatV), never by the format engine of lib/string.
[[noreturn]] void Panic(const char *format, ...) PLIX_PRINTF_FORMAT(1, 2);

#define VERIFY(condition)                                 \
    do {                                                  \
        if (!(condition)) {                               \
            Panic("VERIFY %s:%d \n", __FILE__, __LINE__); \
        }                                                 \
    } while (0)

#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d \n", __FILE__, __LINE__)

// A state that this code's own logic rules out, whatever its callers do (their mistakes are
// VERIFY's). Ends the process at once with the C runtime's abort: no lock, no allocation and no
// line. It serves the format engine, which formats every line forwarded to the host (Panic's own
// among them), so a broken engine is not trusted with Panic's lines; and the dump reader, which has
// no Panic.
[[noreturn]] inline void CannotHappen(void) { abort(); }

// The format engine's argument tables when memory runs out. The engine's calls answer -1 for a
// failed growth or conversion, but the tables are built before any output under a contract that
// has no failure result: the process ends as CannotHappen ends it, without Panic's lines.
[[noreturn]] inline void AbortOutOfMemory(void) { abort(); }
