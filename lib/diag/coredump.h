// Minidump of the whole process with rotated generations under %TEMP%\PLIX.
#pragma once

#include <windows.h>

void CoreDump_CoreDump(void);
HANDLE WDDMCoreDump(void);
void FileRotateWDDM(const wchar_t *base, const wchar_t *extension, int32_t n);
