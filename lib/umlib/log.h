// The log writer: every message of the library and of the driver ends here.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/umlib/panic.h"

void LogWriter_WriteV(const char *format, va_list args);
void LogWriter_Printf(const char *format, ...) PLIX_PRINTF_FORMAT(1, 2);
