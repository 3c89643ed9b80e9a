#include "glhelper/plixglhelper.h"

void LogMismatched(const char *text) {
    PLIXGLHelperLog("%I64u\n", text);  // a pointer where a 64-bit integer belongs
}
