// Runs one path of the library with its Nth heap allocation failing and reports how it ended:
// "completed" (every allocation before the Nth was enough), "null" (the path returned no string),
// or the process ends in Panic. The failing allocator is put into this program's import table, so
// every call that the statically linked library makes to the C runtime's heap goes through it.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/lock/lock.h"
#include "lib/string/str.h"
#include "lib/umlib/log.h"
#include "tests/support/import_hook.h"

namespace {

// A wide string that needs the conversion's second pass, and a position that needs heap tables.
const wchar_t kWide[] = L"wide text \u20AC\u20AC\u20AC";
#define PLIX_FAULT_FORMAT "%1$s %2$S %3$d%4$d%5$d%6$d%7$d%8$d %9$d"

// The allocating formatter told not to fail hard: a failed allocation gives null.
char *FormatAllocSoft(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = String_FormatAllocV(nullptr, format, args, false);
    va_end(args);
    return text;
}

// Returns what the path ended in when it returned, or null for an unknown path.
const char *RunPath(const char *path) {
    if (strcmp(path, "start") == 0) {
        LogWriter_Start("_glhelper", 3);
        LogWriter_Stop();
    } else if (strcmp(path, "unnamed-lock") == 0) {
        ULock_DestroyExclLock(ULock_CreateExclLock(nullptr, 1));
    } else if (strcmp(path, "named-lock") == 0) {
        ULock_DestroyExclLock(ULock_CreateExclLock("named", 1));
    } else if (strcmp(path, "format-alloc") == 0) {
        free(String_FormatAlloc(nullptr, PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9));
    } else if (strcmp(path, "format-alloc-soft") == 0) {
        char *text = FormatAllocSoft(PLIX_FAULT_FORMAT, "text", kWide, 0, 0, 0, 0, 0, 0, 9);
        if (text == nullptr) {
            return "null";
        }
        free(text);
    } else {
        return nullptr;
    }
    return "completed";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    FailingHeap_Install(GetModuleHandleA(nullptr));
    FailingHeap_FailAfter(atol(argv[2]));
    const char *outcome = RunPath(argv[1]);
    FailingHeap_FailAfter(0);
    if (outcome == nullptr) {
        return 2;
    }
    printf("%s\n", outcome);
    return 0;
}
