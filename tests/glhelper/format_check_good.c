/*
 * Passes each log function arguments that match its format, including the Windows-only %I64u and
 * %Id.
 */
#include <stddef.h>
#include <wchar.h>

#include "glhelper/plixglhelper.h"

void LogWindowsStyle(unsigned long long count, ptrdiff_t offset, const wchar_t *wide) {
    PLIXGLHelperLog("%I64u %Id %S %ls\n", count, offset, wide, wide);
    PLIXGLHelperRLog(3, "%d %s\n", 1, "text");
    PLIXGLHelperDevLog(0, "%u\n", 2u);
}
