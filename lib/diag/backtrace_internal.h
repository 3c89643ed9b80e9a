// What the backtrace shares with the core dump, and what only tests need: the loaded debug-help
// entry points.
#pragma once

#include "lib/diag/backtrace.h"

// Loads dbghelp.dll from the system directory on the first call (thread-safe) and returns its entry
// points. When the library or one of them is missing it logs why under the caller's name and
// returns null. The library is never unloaded.
const DbgHelpApi *dbgHelpApi(const char *caller);
