// Allocation failures of the engine and the wide-string conversion, one allocation at a time, and
// the formats that must not allocate at all.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "lib/string/format.h"
#include "lib/string/utf.h"
#include "lib/string/str.h"
#include "tests/support/alloc_hook.h"
#include "tests/string/format_calls.h"

namespace {

const std::string kLongText(300, 'z');

// One call of the engine into fixed (64 bytes) or, when it is null, growably.
template <typename... Args>
int32_t format(char *fixed, const char *format, Args... args) {
    if (fixed != nullptr) {
        return TestFormat_Fixed(fixed, 64, format, args...);
    }
    int32_t result;
    free(TestFormat_Growable(&result, format, args...));
    return result;
}

struct AllocCase {
    const char *name;
    int32_t (*run)(char *fixed);  // formats into fixed (64 bytes) or, when null, growably
    int32_t expected;
    long tableAllocations;  // the first allocations are the argument tables: they abort
};

int32_t runWide(char *fixed) { return format(fixed, "%s|%S|%S", "a", u"b\u20AC", u"\u20AC\u20AC"); }
int32_t runLong(char *fixed) { return format(fixed, "%s%s", kLongText.c_str(), kLongText.c_str()); }
int32_t runEight(char *fixed) { return format(fixed, "%8$d", 1, 2, 3, 4, 5, 6, 7, 8); }
int32_t runTwenty(char *fixed) {
    return format(fixed, "%9$d%20$S", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                  19, u"\u20AC");
}

const AllocCase kAllocCases[] = {
    {"wide strings", runWide, 13, 0},
    {"growth", runLong, 600, 0},
    {"heap value table", runEight, 1, 2},
    {"grown type table", runTwenty, 4, 3},
};

long countAllocations(const AllocCase &allocCase, char *fixed) {
    AllocHook_Reset(0);
    EXPECT_EQ(allocCase.run(fixed), allocCase.expected);
    EXPECT_EQ(allocHook.live, 0);
    return allocHook.allocations;
}

void failEachAllocation(const AllocCase &allocCase, char *fixed) {
    long total = countAllocations(allocCase, fixed);
    ASSERT_GT(total, 0);
    for (long failAt = 1; failAt <= total; failAt++) {
        SCOPED_TRACE("failing allocation " + std::to_string(failAt));
        if (failAt <= allocCase.tableAllocations) {
            EXPECT_EXIT((AllocHook_Reset(failAt), allocCase.run(fixed)),
                        testing::KilledBySignal(SIGABRT), "");
            continue;
        }
        AllocHook_Reset(failAt);
        EXPECT_EQ(allocCase.run(fixed), -1);
        EXPECT_EQ(allocHook.live, 0);
    }
    AllocHook_Reset(0);
}

}  // namespace

TEST(FormatAllocationDeathTest, EveryAllocationFailsInTurn) {
    char fixed[64];
    for (const AllocCase &allocCase : kAllocCases) {
        SCOPED_TRACE(allocCase.name);
        failEachAllocation(allocCase, nullptr);
        // Into a fixed buffer these two allocate nothing (see FramePositionsAllocateNothing).
        if (allocCase.run != runLong && allocCase.run != runWide) {
            failEachAllocation(allocCase, fixed);
        }
    }
}

TEST(FormatAllocation, WideStringConversionReleasesOnFailure) {
    // With failAt 2 the first block already exists when the second request fails, so a live count
    // of 0 proves that the conversion released it.
    for (long failAt = 1; failAt <= 2; failAt++) {
        AllocHook_Reset(failAt);
        EXPECT_EQ(WideString_ToUtf8(u"\u20AC\u20AC", -1), nullptr);
        EXPECT_EQ(allocHook.live, 0);
    }
    AllocHook_Reset(0);
}

TEST(FormatAllocationDeathTest, FailHardPanicsWhenMemoryRunsOut) {
    // This entry ends the process with exit code 1 where the growable engine call would report -1.
    EXPECT_EXIT((AllocHook_Reset(1), String_FormatAlloc(nullptr, "%d", 5)),
                testing::ExitedWithCode(1), "^VERIFY lib/string/str.cpp:.+ \n$");
}

// Up to 7 argument positions stay in the call's frame and wide strings are converted in place:
// nothing is allocated into a fixed buffer, also when it cuts the text.
TEST(FormatAllocation, FramePositionsAllocateNothing) {
    char fixed[256];
    int stored = 0;
    AllocHook_Reset(0);
    EXPECT_EQ(TestFormat_Fixed(fixed, sizeof fixed, "%d: %s", 1234, "message"), 13);
    EXPECT_EQ(TestFormat_Fixed(fixed, sizeof fixed, "%*.*d %s %c %u %x", 5, 3, 7, "s", 'c', 1u, 2u),
              13);
    EXPECT_EQ(TestFormat_Fixed(fixed, sizeof fixed, "%7$d %1$s%2$n", "a", &stored, 3, 4, 5, 6, 7),
              3);
    EXPECT_EQ(TestFormat_Fixed(fixed, 4, "%I64u %llu %p %-40s|", 1ULL, 2ULL, (void *)3, "x"), 47);
    EXPECT_EQ(runWide(fixed), 13);
    EXPECT_EQ(TestFormat_Fixed(fixed, sizeof fixed, "%-6S|%.4S", u"\u20AC", u"\u20AC\u20AC"), 10);
    EXPECT_EQ(TestFormat_Fixed(fixed, 4, "%5S|%S", u"\u20AC", u"abc"), 9);
    EXPECT_EQ(allocHook.allocations, 0);
    EXPECT_EQ(TestFormat_Fixed(fixed, sizeof fixed, "%8$d", 1, 2, 3, 4, 5, 6, 7, 8), 1);
    EXPECT_GT(allocHook.allocations, 0);
    AllocHook_Reset(0);
}
