// Import-table hooks for the children and suites that make the C runtime (or the platform)
// misbehave on purpose: an entry of a module's imports is pointed at a replacement, so that every
// call the module makes through it (the statically linked library's, or the DLL's own) goes there.
#pragma once

#include <windows.h>

// Points every msvcrt import of `name` in `module` at replacement.
void ImportHook_Replace(HMODULE module, const char *name, void *replacement);
// The same for the imports of `name` from `dll` ("kernel32.dll"): the platform calls of the
// statically linked library.
void ImportHook_ReplaceFrom(HMODULE module, const char *dll, const char *name, void *replacement);

// Replaces malloc, calloc, realloc and _strdup of the module; the allocations then pass until
// FailingHeap_FailAfter arms a failure.
void FailingHeap_Install(HMODULE module);
// The nth allocation from now (1 = the next) fails once; 0 disarms.
void FailingHeap_FailAfter(long n);
