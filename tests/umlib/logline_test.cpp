// The log line in one pass against the line format of the writer, and the log clock's cached
// minute across minute boundaries, a clock set back and a daylight-saving change.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "lib/umlib/log.h"
#include "lib/umlib/logline.h"
#include "tests/support/testsupport.h"

namespace {

constexpr int64_t kTicksPerMinute = 60000 * 10000;

// The fake clock behind the seam: UTC and the time zone's offset, both set by the test.
struct FakeClock {
    uint64_t utc;
    int64_t offsetMinutes;
};
FakeClock fake;

uint64_t fakeUtcNow(void) { return fake.utc; }

void fakeLocalTime(uint64_t utc, SYSTEMTIME *local) {
    uint64_t shifted = utc + static_cast<uint64_t>(fake.offsetMinutes * kTicksPerMinute);
    FILETIME file = {static_cast<DWORD>(shifted), static_cast<DWORD>(shifted >> 32)};
    FileTimeToSystemTime(&file, local);
}

const LogClockSource kFakeClock = {fakeUtcNow, fakeLocalTime};

uint64_t utcOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
               WORD milliseconds) {
    SYSTEMTIME time = {year, month, 0, day, hour, minute, second, milliseconds};
    FILETIME file;
    EXPECT_TRUE(SystemTimeToFileTime(&time, &file));
    return (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

// The specified line of a message at the fake clock's local time now.
std::string referenceLine(const char *name, uint32_t threadId, const char *message) {
    SYSTEMTIME local;
    fakeLocalTime(fake.utc, &local);
    return testsupport::referenceLogLine(name, local, threadId, message);
}

std::string onePassLine(LogClock *clock, const char *name, uint32_t threadId, const char *message) {
    char threadPart[kLogThreadPartMax];
    size_t threadPartLength = LogLine_WriteThreadPart(threadPart, threadId);
    size_t room = kLogStampMax + 1 + strlen(name) + threadPartLength;
    std::string buffer = std::string(room, '\xAA') + message;
    char *start = LogLine_PutPrefix(buffer.data() + room, clock, name, strlen(name), threadPart,
                                    threadPartLength);
    return std::string(start, buffer.data() + buffer.size());
}

std::string stampOf(LogClock *clock) {
    char stamp[kLogStampMax];
    return std::string(stamp, LogClock_Stamp(clock, stamp));
}

// The stamp that the writer's format gives for the fake clock now.
std::string referenceStamp() {
    std::string line = referenceLine("", 0, "");
    return line.substr(0, line.size() - strlen("|| Thread ID: 0 |"));
}

}  // namespace

TEST(LogLine, OnePassMatchesTheWriterFormat) {
    struct Case {
        uint64_t utc;
        const char *name;
        uint32_t threadId;
        const char *message;
    } cases[] = {
        {utcOf(2025, 3, 2, 9, 5, 3, 7), "app", 1234, "Hello\n"},
        {utcOf(2025, 12, 31, 23, 59, 59, 999), "", 0, ""},
        {utcOf(1601, 1, 1, 0, 0, 0, 0), "GAME", 2147483647u, "no newline"},
        {utcOf(2030, 7, 15, 12, 30, 0, 10), "a process name that is long", 0x80000000u, "x\n"},
        {utcOf(2030, 7, 15, 12, 30, 0, 100), "tool.exe.bak", 0xFFFFFFFFu, "%d literal\n"},
        {utcOf(9999, 12, 31, 23, 59, 59, 999), "app", 7, "last four-digit year\n"},
        {utcOf(10000, 1, 1, 0, 0, 0, 1), "app", 7, "five-digit year\n"},
    };
    for (const Case &c : cases) {
        fake = {c.utc, 0};
        LogClock clock = {&kFakeClock, UINT64_MAX, 0, {}};
        EXPECT_EQ(onePassLine(&clock, c.name, c.threadId, c.message),
                  referenceLine(c.name, c.threadId, c.message));
    }
}

// The bytes themselves, for the writer and for the reference it is compared with.
TEST(LogLine, OnePassWritesTheSpecifiedBytes) {
    fake = {utcOf(2025, 3, 2, 9, 5, 3, 7), 0};
    LogClock clock = {&kFakeClock, UINT64_MAX, 0, {}};
    const std::string expected = "2025-03-02T09:05:03.0007|app| Thread ID: 1234 |Hello\n";
    EXPECT_EQ(onePassLine(&clock, "app", 1234, "Hello\n"), expected);
    EXPECT_EQ(referenceLine("app", 1234, "Hello\n"), expected);
}

// The writer leaves kLogThreadPartMax bytes before a message for the thread part: no id may need
// more, or the prefix would run into the message's room.
TEST(LogLine, EveryThreadPartFitsTheRoomLeftForIt) {
    for (uint32_t threadId : {0u, 99999999u, 2147483647u, 0x80000000u, 0xFFFFFFFFu}) {
        std::string part(kLogThreadPartMax + 8, '\xAA');
        size_t length = LogLine_WriteThreadPart(part.data(), threadId);
        EXPECT_LE(length, kLogThreadPartMax) << threadId;
        EXPECT_EQ(part.substr(kLogThreadPartMax), std::string(8, '\xAA')) << threadId;
    }
    char longest[kLogThreadPartMax];
    EXPECT_EQ(std::string(longest, LogLine_WriteThreadPart(longest, 0x80000000u)),
              "| Thread ID: -2147483648 |");
}

TEST(LogClock, StampStaysRightAcrossMinutesAndMovedClocks) {
    struct Step {
        const char *what;
        uint64_t utc;
        int64_t offsetMinutes;
    } steps[] = {
        {"first reading", utcOf(2026, 10, 25, 0, 58, 59, 998), 120},
        {"same minute", utcOf(2026, 10, 25, 0, 58, 59, 999), 120},
        {"next minute", utcOf(2026, 10, 25, 0, 59, 0, 0), 120},
        {"daylight saving ends at a minute boundary", utcOf(2026, 10, 25, 1, 0, 0, 0), 60},
        {"same minute after the change", utcOf(2026, 10, 25, 1, 0, 30, 5), 60},
        {"clock set back an hour", utcOf(2026, 10, 25, 0, 0, 30, 5), 60},
        {"clock set back across a minute", utcOf(2026, 10, 24, 23, 59, 58, 0), 60},
        {"clock set forward a year, same second", utcOf(2027, 10, 24, 23, 59, 58, 0), 60},
        {"year and day roll over", utcOf(2027, 12, 31, 22, 59, 59, 999), 60},
        {"into the new year", utcOf(2027, 12, 31, 23, 0, 0, 0), 60},
        {"time zone moved at a minute boundary", utcOf(2027, 12, 31, 23, 1, 0, 0), -330},
    };
    LogClock clock = {&kFakeClock, UINT64_MAX, 0, {}};
    for (const Step &step : steps) {
        fake = {step.utc, step.offsetMinutes};
        EXPECT_EQ(stampOf(&clock), referenceStamp()) << step.what;
    }
}

TEST(LogClock, SystemClockStampsAsGetLocalTime) {
    LogClock clock = {&kSystemClock, UINT64_MAX, 0, {}};
    // Two readings of the same millisecond are rare but not needed: the stamp lies between two
    // readings of GetLocalTime, which are the same instant in almost every run.
    for (int attempt = 0; attempt < 100; ++attempt) {
        SYSTEMTIME before, after;
        GetLocalTime(&before);
        std::string stamp = stampOf(&clock);
        GetLocalTime(&after);
        if (memcmp(&before, &after, sizeof before) != 0) {
            continue;
        }
        char expected[40];
        Crt_Format(expected, sizeof expected, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.4d", before.wYear,
                   before.wMonth, before.wDay, before.wHour, before.wMinute, before.wSecond,
                   before.wMilliseconds);
        EXPECT_EQ(stamp, expected);
        return;
    }
    FAIL() << "GetLocalTime never read the same millisecond twice in a row";
}
