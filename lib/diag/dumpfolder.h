// The dump folder under a temporary directory that other users may share (a service's %TEMP% is
// the machine's): made with a DACL of its own, and, when it is already there, used only when nobody
// else can have planted it.
#pragma once

#include <windows.h>

// Creates the folder with full control for the process's user, SYSTEM and Administrators and
// nobody else, or checks the one found there: not a reparse point, owned by one of those three.
// Logs the reason and answers false when no dump may go there.
bool DumpFolder_Prepare(const wchar_t *folder);
