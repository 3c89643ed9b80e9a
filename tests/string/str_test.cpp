// The checked, bounded and allocating helpers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/str.h"
#include "tests/string/format_calls.h"
#include "tests/string/format_driver.h"

namespace {

char *allocVChecked(size_t *length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *string = String_FormatAllocVChecked(length, format, args);
    va_end(args);
    return string;
}

}  // namespace

TEST(StringFormatInto, CutsAtUtf8Boundaries) {
    const char *text = "ab\xC3\xA9x";
    const struct {
        size_t size;
        const char *expected;
        int32_t result;
    } cases[] = {{6, "ab\xC3\xA9x", 5}, {5, "ab\xC3\xA9", -1}, {4, "ab", -1},
                 {3, "ab", -1},         {2, "a", -1},          {1, "", -1}};
    for (const auto &cut : cases) {
        SCOPED_TRACE(cut.size);
        GuardedBuffer buffer(cut.size);
        EXPECT_EQ(TestFormat_Into(buffer.data(), cut.size, "%s", text), cut.result);
        EXPECT_STREQ(buffer.data(), cut.expected);
        EXPECT_TRUE(buffer.guardsIntact());
    }
    GuardedBuffer euro(3);
    EXPECT_EQ(TestFormat_Into(euro.data(), 3, "\xE2\x82\xAC"), -1);
    EXPECT_STREQ(euro.data(), "");
}

TEST(StringFormatInto, Sizes) {
    expectFormat("abcdefgh", "abc%s", "defgh");
    char buffer[9];
    EXPECT_EQ(TestFormat_Into(buffer, 9, "abc%s", "defgh"), 8);
    EXPECT_STREQ(buffer, "abcdefgh");
    EXPECT_EQ(TestFormat_Into(buffer, 8, "abc%s", "defgh"), -1);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(TestFormat_Into(buffer, 1, ""), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(TestFormat_Into(buffer, 1, "x"), -1);
    EXPECT_STREQ(buffer, "");
    GuardedBuffer none(0);
    EXPECT_EQ(TestFormat_Into(none.data(), 0, ""), -1);
    EXPECT_EQ(TestFormat_Into(none.data(), 0, "abc"), -1);
    EXPECT_TRUE(none.guardsIntact());
}

// No growable buffer behind the caller's back: nothing allocated (the host build's leak check),
// nothing returned but the failure.
TEST(StringFormatInto, NullBufferGivesMinusOne) {
    for (size_t size : {0u, 1u, 64u}) {
        EXPECT_EQ(TestFormat_Into(nullptr, size, "abc%s", "def"), -1) << size;
    }
}

// After a failure the buffer ends right after the delivered text, cut to whole characters.
TEST(StringFormatInto, BufferAfterFailure) {
    GuardedBuffer buffer(64);
    EXPECT_EQ(TestFormat_Into(buffer.data(), 64, "ab%dcd%fxy", 5, 1.0), -1);
    EXPECT_STREQ(buffer.data(), "ab5");
    EXPECT_TRUE(buffer.untouchedFrom(4));
    GuardedBuffer full(3);
    EXPECT_EQ(TestFormat_Into(full.data(), 3, "%s%f", "a\xC3\xA9", 1.0), -1);
    EXPECT_STREQ(full.data(), "a");
    EXPECT_TRUE(full.guardsIntact());
}

TEST(StringFormatChecked, ReturnsTheLength) {
    char buffer[16];
    EXPECT_EQ(String_FormatChecked(buffer, sizeof buffer, "%s-%d", "ab", 12), 5);
    EXPECT_STREQ(buffer, "ab-12");
    EXPECT_EQ(String_FormatChecked(buffer, 6, "%s-%d", "ab", 12), 5);
}

// Size 5 is one byte short for "ab-12" and its terminator. The %f fails although 16 bytes are
// plenty, and ends in the same message.
TEST(StringFormatCheckedDeathTest, PanicsWhenCutOrFailed) {
    char buffer[16];
    EXPECT_EXIT(String_FormatChecked(buffer, 5, "%s-%d", "ab", 12), testing::ExitedWithCode(1),
                "^lib/string/str.cpp:.+ Buffer too small\n$");
    EXPECT_EXIT(String_FormatChecked(buffer, sizeof buffer, "%f", 1.0), testing::ExitedWithCode(1),
                "^lib/string/str.cpp:.+ Buffer too small\n$");
}

// The number is the room in the destination, terminator included. The Q in the fifth byte must
// survive a copy that fills exactly four.
TEST(StringCopyChecked, CopiesWithTerminator) {
    char destination[5];
    memset(destination, 'Q', sizeof destination);
    EXPECT_EQ(String_CopyChecked(destination, "abc", 4), destination);
    EXPECT_EQ(std::string(destination, 5), std::string("abc\0Q", 5));
    EXPECT_EQ(String_CopyChecked(destination, "", 1), destination);
    EXPECT_EQ(destination[0], 0);
}

TEST(StringCopyCheckedDeathTest, PanicsWhenTooLong) {
    char destination[4];
    EXPECT_EXIT(String_CopyChecked(destination, "abc", 3), testing::ExitedWithCode(1),
                "^lib/string/str.cpp:.+ Buffer too small\n$");
    EXPECT_EXIT(String_CopyChecked(destination, "", 0), testing::ExitedWithCode(1),
                "^lib/string/str.cpp:.+ Buffer too small\n$");
}

TEST(StringFormatAlloc, ReturnsStringAndLength) {
    size_t length = 0;
    char *string = String_FormatAlloc(&length, "X-%p", reinterpret_cast<void *>(0x1A2B));
    ASSERT_NE(string, nullptr);
    EXPECT_STREQ(string, "X-1A2B");
    EXPECT_EQ(length, 6u);
    free(string);
    string = String_FormatAlloc(nullptr, "%s", "");
    ASSERT_NE(string, nullptr);
    EXPECT_STREQ(string, "");
    free(string);
    string = allocVChecked(&length, "%d|%S", 42, u"\u20AC");
    ASSERT_NE(string, nullptr);
    EXPECT_STREQ(string, "42|\xE2\x82\xAC");
    EXPECT_EQ(length, 6u);
    free(string);
}

// The preset 77 reveals a write to the length on failure. Position 2147483648 is one above the
// largest int32_t.
TEST(StringFormatAlloc, SoftFailureLeavesLength) {
    size_t length = 77;
    EXPECT_EQ(TestFormat_AllocV(&length, false, "x%fy", 1.0), nullptr);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(TestFormat_AllocV(nullptr, false, "%2147483648$d", 1), nullptr);
}

TEST(StringFormatAllocDeathTest, FailHardPanics) {
    EXPECT_EXIT(TestFormat_AllocV(nullptr, true, "x%fy", 1.0), testing::ExitedWithCode(1),
                "^VERIFY lib/string/str.cpp:.+ \n$");
    EXPECT_EXIT(allocVChecked(nullptr, "%e", 1.0), testing::ExitedWithCode(1),
                "^VERIFY lib/string/str.cpp:.+ \n$");
    EXPECT_EXIT(String_FormatAlloc(nullptr, "%C", (wchar_t)0x20AC), testing::ExitedWithCode(1),
                "^VERIFY lib/string/str.cpp:.+ \n$");
}
