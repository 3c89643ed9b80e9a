// What the files of the coredump module share.
#pragma once

#include <windows.h>

#include <dbghelp.h>

// The dump's user streams: the comment that CoreDump_SetComment left, a fresh copy of the log tail
// and the calling thread's kept frames, all in static storage. For the fatal path: no allocation,
// no lock, no wait.
MINIDUMP_USER_STREAM_INFORMATION *fillUserStreams(void);
