// Code addresses whose symbols the backtrace tests know in advance.
#pragma once

#include <stdint.h>

// Start of a function compiled as if it came from d:\work\gl/render.h, line 2.
uint64_t SymbolProbe_RenderFunction(void);
// Four bytes into a data object: a symbol without line information.
uint64_t SymbolProbe_NoLineAddress(void);
