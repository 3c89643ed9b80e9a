// What the files of the coredump module share.
#pragma once

#include <windows.h>

#include <dbghelp.h>

// The dump's user streams: the comment that CoreDump_SetComment left and a fresh copy of the log
// tail, both in static storage. For the fatal path: no allocation, no lock, no wait.
MINIDUMP_USER_STREAM_INFORMATION *CoreDump_UserStreams(void);
