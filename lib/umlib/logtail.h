// The log tail: the most recent lines of the log writer, always kept in static storage so that a
// minidump carries them, and their live mirror to an attached debugger. A line here is the file's
// line, byte for byte, whether or not a file is open.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The ring's storage: the newest whole lines that fit, each followed by a separator byte, so the
// lines kept hold less than 64 KiB (a line longer than the ring keeps its last 64 KiB - 1 bytes).
// A line ends with the message that the caller gave.
inline constexpr size_t kLogTailCapacity = 64 * 1024;

struct LogTailText {
    const char *text;  // not terminated
    size_t length;
};

// Called with the log lock held. Keeps the line, dropping the oldest whole lines to make room; no
// allocation, no lock of its own. length is the line's, or negative to have it measured.
void LogTail_Append(const char *line, int32_t length);

// Called with the log lock held, so that a debugger sees the lines in the file's order. Hands the
// line to OutputDebugStringA while a debugger is attached; otherwise one check and no call.
void LogTail_MirrorToDebugger(const char *line);

// Copies the kept lines, oldest first, into static storage and returns that copy. For the fatal
// path: takes no lock and waits on no thread, and is meant for one caller at a time (the first
// panic); each call overwrites the copy of the one before.
LogTailText LogTail_Snapshot(void);
