// The tests' Panic: the text goes to standard error and the process ends with exit code 1, so that
// death tests can match the message on every platform.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/base/base.h"

void Panic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
    exit(1);
}
