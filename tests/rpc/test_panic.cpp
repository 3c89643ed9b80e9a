// Panic for test programs that link the string helpers without the logging front end.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/umlib/panic.h"

void Panic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
    exit(1);
}
