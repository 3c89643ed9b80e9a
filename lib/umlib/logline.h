// The log line in one pass: the time stamp from a clock read cheaply, the process name and the
// thread id written by hand, and after them the message, which the C runtime formats in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct _SYSTEMTIME;

// Where the log clock reads the time; tests feed their own.
struct LogClockSource {
    uint64_t (*utcNow)(void);                             // UTC in 100 ns units since 1601
    void (*localTime)(uint64_t utc, _SYSTEMTIME *local);  // that instant in the current time zone
};

// The system's precise clock, in the current time zone as GetLocalTime reads it.
extern const LogClockSource kSystemClock;

// The local date, hour and minute of one UTC minute, as the stamp's text. A clock set back or
// forward changes the UTC minute, and a daylight-saving change falls on a minute boundary, so
// both make the text again; a time zone's offset is whole minutes, so seconds and milliseconds
// come from UTC itself.
struct LogClock {
    const LogClockSource *source;  // set when the clock is made, never changed
    uint64_t minute;               // UTC minute of text; UINT64_MAX until the first stamp
    uint32_t length;               // of text: 17 ("YYYY-MM-DDTHH:MM:"), 18 for a five-digit year
    char text[24];
};

inline constexpr uint32_t kLogStampMax = 32;  // bytes of the longest stamp, with room to spare

// Writes the stamp of now, "YYYY-MM-DDTHH:MM:SS.0mmm" as "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d"
// prints the local time, into stamp (kLogStampMax bytes); returns its length. Called by one thread
// at a time (with the log lock held, for the writer's clock).
uint32_t LogClock_Stamp(LogClock *clock, char *stamp);

// The longest thread part of a line, "| Thread ID: -2147483648 |".
inline constexpr size_t kLogThreadPartMax = 26;

// Writes the line's thread part, "| Thread ID: id |" with the id as a signed 32-bit decimal, as the
// line format prints it; returns its length.
size_t LogLine_WriteThreadPart(char *target, uint32_t threadId);

// Puts the stamp of now, '|', the process name and the thread part right before message, where
// the caller left kLogStampMax + 1 + nameLength + threadPartLength bytes of room; returns where
// the line starts.
char *LogLine_PutPrefix(char *message, LogClock *clock, const char *name, size_t nameLength,
                        const char *threadPart, size_t threadPartLength);
