// Host log forwarding: every log message also goes to the hypervisor's log as an RPCI "log "
// command.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "lib/base/base.h"

struct HostLogArea {
    char *data;             // the static command text; "log " from load on
    uint32_t size;          // bytes at data, fixed at load
    uint32_t prefixLength;  // "log " and the prefix; 4 at load, set by HostLog_SetPrefix at start
};

// Shared by all threads; the message part is used only under the log lock.
extern HostLogArea HostLogBuffer;

// Places prefix after the first four bytes of buffer; false (and *prefixLength 0) when it does
// not fit, false with nothing changed when an argument is null.
bool HostLog_PlacePrefix(char *buffer, uint32_t size, const char *prefix, uint32_t *prefixLength);
bool HostLog_SetPrefix(const char *prefix);
// Called with the log lock held, which guards the message part of HostLogBuffer. Formats the
// message behind the prefix and sends it; the result is the RPCI request's.
bool HostLog_Printf(const char *format, ...) PLIX_PRINTF_FORMAT(1, 2);
bool HostLog_SendV(const char *format, va_list args);
