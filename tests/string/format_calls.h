// Variadic entries into the engine and the str helpers, shared by the tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

// The engine into a fixed buffer of capacity bytes.
int32_t TestFormat_Fixed(char *buffer, size_t capacity, const char *format, ...);
// The engine's growable sink: the new buffer (null on failure) and the result in *result.
char *TestFormat_Growable(int32_t *result, const char *format, ...);
int32_t TestFormat_Into(char *buffer, size_t size, const char *format, ...);
char *TestFormat_AllocV(size_t *length, bool failHard, const char *format, ...);
