// Minidump of the whole process with rotated generations under %TEMP%\PLIX.
#pragma once

#include <stdint.h>

#include <windows.h>

#include <dbghelp.h>

// Writes %TEMP%\PLIX\PLIX.dmp with a 0xCAFEBABE exception record and the caller's registers. Every
// failure is logged and only means no dump; always returns.
void CoreDump_CoreDump(void);

// Keeps the panic text and the banner for the comment stream of the next dump.
void CoreDump_SetComment(const char *panicText, const char *banner);

// Keeps the calling thread's backtrace (at most 62 frames) for the backtrace stream of a dump that
// this thread writes. For the fatal path: no allocation, no lock.
void CoreDump_KeepFrames(const uint64_t *frames, uint32_t count);

// Creates the dump directory and a new PLIX.dmp, rotating an existing one; the open file or
// INVALID_HANDLE_VALUE.
HANDLE WDDMCoreDump(void);

// Keeps n older generations of base + extension. For the dumps (n = 9), newest to oldest:
//
//   PLIX.dmp -> PLIX-0.dmp -> PLIX-1.dmp -> ... -> PLIX-7.dmp -> PLIX-8.dmp -> deleted
//
// The steps run from the old end, so that each new name is free: base-(n-1) is deleted, then
// base-k moves to base-(k+1) for k from n-2 down to 0, then base + extension becomes base-0. Each
// acts through a handle on the file checked and never replaces: a generation that is a link, a
// folder or reached under another final path is left in place, with a line.
void FileRotateWDDM(const wchar_t *base, const wchar_t *extension, int32_t n);

// Logs every module and thread the dump takes in; leaves the output alone and answers TRUE. With a
// parameter (CoreDump_CoreDump's own storage) the lines are only kept, to be logged after the dump;
// with none they are logged at once.
BOOL CALLBACK WDDMCoreDumpCallback(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                   PMINIDUMP_CALLBACK_OUTPUT output);
