#include "lib/umlib/logline.h"

#include <windows.h>

#include "lib/base/bytes.h"

namespace {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kMillisecondsPerMinute = 60000;
constexpr char kThreadIdLabel[] = "| Thread ID: ";

// The precise clock: its milliseconds are real ones, not the system tick's 15.6 ms steps, and under
// Wine it is the cheaper read of the two (about 30 ns against 80).
uint64_t systemUtcNow(void) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void systemLocalTime(uint64_t utc, SYSTEMTIME *local) {
    FILETIME universal = {static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)};
    FILETIME localFile;
    FileTimeToLocalFileTime(&universal, &localFile);
    FileTimeToSystemTime(&localFile, local);
}

// value (below 100) as two digits.
char *writeTwoDigits(char *target, uint32_t value) {
    target[0] = static_cast<char>('0' + value / 10);
    target[1] = static_cast<char>('0' + value % 10);
    return target + 2;
}

// At least minDigits digits, as "%.Nd" prints a value that is not negative.
char *writeDecimal(char *target, uint32_t value, int32_t minDigits) {
    char digits[10];
    int32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; minDigits > count; --minDigits) {
        *target++ = '0';
    }
    while (count > 0) {
        *target++ = digits[--count];
    }
    return target;
}

// The local "YYYY-MM-DDTHH:MM:" of the minute that starts at UTC minute.
void makeMinuteText(LogClock *clock, uint64_t minute) {
    SYSTEMTIME local;
    clock->source->localTime(minute * kMillisecondsPerMinute * kTicksPerMillisecond, &local);
    char *text = writeDecimal(clock->text, local.wYear, 4);
    *text++ = '-';
    text = writeTwoDigits(text, local.wMonth);
    *text++ = '-';
    text = writeTwoDigits(text, local.wDay);
    *text++ = 'T';
    text = writeTwoDigits(text, local.wHour);
    *text++ = ':';
    text = writeTwoDigits(text, local.wMinute);
    *text++ = ':';
    clock->length = static_cast<uint32_t>(text - clock->text);
    clock->minute = minute;
}

}  // namespace

const LogClockSource kSystemClock = {systemUtcNow, systemLocalTime};

uint32_t LogClock_Stamp(LogClock *clock, char *stamp) {
    uint64_t milliseconds = clock->source->utcNow() / kTicksPerMillisecond;
    uint64_t minute = milliseconds / kMillisecondsPerMinute;
    if (minute != clock->minute) {
        makeMinuteText(clock, minute);
    }
    uint32_t inMinute = static_cast<uint32_t>(milliseconds % kMillisecondsPerMinute);
    Memory_Copy(stamp, clock->text, clock->length);
    char *text = writeTwoDigits(stamp + clock->length, inMinute / 1000);
    *text++ = '.';
    text = writeDecimal(text, inMinute % 1000, 4);
    return static_cast<uint32_t>(text - stamp);
}

size_t LogLine_WriteThreadPart(char *target, uint32_t threadId) {
    char *text = target;
    Memory_Copy(text, kThreadIdLabel, sizeof kThreadIdLabel - 1);
    text += sizeof kThreadIdLabel - 1;
    // The id is printed as a signed int: ids from 2^31 on are negative.
    int32_t id = static_cast<int32_t>(threadId);
    if (id < 0) {
        *text++ = '-';
    }
    text = writeDecimal(text, id < 0 ? 0u - threadId : threadId, 1);
    *text++ = ' ';
    *text++ = '|';
    return static_cast<size_t>(text - target);
}

char *LogLine_PutPrefix(char *message, LogClock *clock, const char *name, size_t nameLength,
                        const char *threadPart, size_t threadPartLength) {
    char stamp[kLogStampMax];
    uint32_t stampLength = LogClock_Stamp(clock, stamp);
    char *start = message - threadPartLength;
    Memory_Copy(start, threadPart, threadPartLength);
    start -= nameLength;
    Memory_Copy(start, name, nameLength);
    *--start = '|';
    start -= stampLength;
    Memory_Copy(start, stamp, stampLength);
    return start;
}
