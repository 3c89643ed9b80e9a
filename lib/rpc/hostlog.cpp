#include "lib/rpc/hostlog.h"

#include <string.h>

#include "lib/rpc/rpci.h"
#include "lib/string/str.h"

namespace {

char hostLogText[2052] = "log ";

}  // namespace

HostLogArea HostLogBuffer = {hostLogText, sizeof hostLogText, 4};

bool HostLog_PlacePrefix(char *buffer, uint32_t size, const char *prefix, uint32_t *prefixLength) {
    if (buffer == nullptr || prefix == nullptr || prefixLength == nullptr) {
        return false;
    }
    *prefixLength = 0;
    // length + 4 >= size - 1, written so that a size of 0 cannot wrap into a fit.
    uint64_t length = strlen(prefix);
    if (length + 5 >= size) {
        return false;
    }
    String_CopyChecked(buffer + 4, prefix, size - 4);
    *prefixLength = static_cast<uint32_t>(length) + 4;
    return true;
}

bool HostLog_SetPrefix(const char *prefix) {
    return HostLog_PlacePrefix(HostLogBuffer.data, HostLogBuffer.size, prefix,
                               &HostLogBuffer.prefixLength);
}

bool HostLog_SendV(const char *format, va_list args) {
    // After a prefix that did not fit (length 0) the message still goes behind "log ", never over
    // it.
    uint32_t fixedLength = HostLogBuffer.prefixLength < 4 ? 4 : HostLogBuffer.prefixLength;
    char *text = HostLogBuffer.data + fixedLength;
    int32_t formatted = String_FormatInto(text, HostLogBuffer.size - fixedLength, format, args);
    size_t textLength = formatted > 0 ? static_cast<size_t>(formatted) : strlen(text);
    char result[16];
    return Rpci_Request(HostLogBuffer.data, fixedLength + textLength, result, sizeof result);
}

bool HostLog_Printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool sent = HostLog_SendV(format, args);
    va_end(args);
    return sent;
}
