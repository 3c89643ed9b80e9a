// Symbolised backtrace of the calling thread, logged line by line.
#pragma once

#include <stdint.h>

void UMDebugBacktrace(void);
void UMDebugPrintFrames(const uint64_t *frames, uint32_t count);
bool UMDebugInitializeSymbols(void);
char *UMDebugGetSearchPath(void);
