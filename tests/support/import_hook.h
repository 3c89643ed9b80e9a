// Import-table hooks for the children and suites that make the C runtime or the system misbehave on
// purpose: an entry of a module's imports from one DLL is pointed at a replacement, so that every
// call the module makes through it (the statically linked library's, or the DLL's own) goes there.
#pragma once

#include <windows.h>

// Points every import of `name` from `dll` (msvcrt.dll, kernel32.dll) in `module` at replacement.
void ImportHook_Replace(HMODULE module, const char *dll, const char *name, void *replacement);

// Replaces malloc, calloc, realloc and _strdup of the module; the allocations then pass until
// FailingHeap_FailAfter arms a failure.
void FailingHeap_Install(HMODULE module);
// The nth allocation from now (1 = the next) fails once; 0 disarms.
void FailingHeap_FailAfter(long n);
