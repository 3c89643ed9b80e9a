#include "tests/diag/symbolprobe.h"

#line 1 "d:\\work\\gl/render.h"
// A source name with both kinds of separator.
__attribute__((noinline)) int renderProbe(int value) { return value * 3 + 1; }
#line 9 "tests/diag/symbolprobe.cpp"

uint64_t SymbolProbe_RenderFunction(void) { return reinterpret_cast<uint64_t>(&renderProbe); }

// Data has a symbol in the PDB but no source line.
volatile int symbolProbeTable[8] = {1, 2, 3, 4, 5, 6, 7, 8};

uint64_t SymbolProbe_NoLineAddress(void) {
    return reinterpret_cast<uint64_t>(&symbolProbeTable[1]);
}
