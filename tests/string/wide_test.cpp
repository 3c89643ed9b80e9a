// The UTF-16 to UTF-8 conversion of wide strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/string/utf.h"

namespace {

std::string convert(const char16_t *text, int32_t limit) {
    char *converted = WideString_ToUtf8(text, limit);
    if (converted == nullptr) {
        return "<null>";
    }
    std::string result(converted);
    // Four zero bytes follow the text.
    EXPECT_EQ(std::string(converted + result.size(), 4), std::string(4, '\0'));
    free(converted);
    return result;
}

// Restores the library-wide setting when a test that changes it ends.
struct StrictSurrogates {
    StrictSurrogates() { tolerateLoneSurrogates = false; }
    // Sets true rather than the earlier value, so the setting must be true beforehand and two of
    // these must not overlap.
    ~StrictSurrogates() { tolerateLoneSurrogates = true; }
};

}  // namespace

TEST(WideStringToUtf8, Conversions) {
    const char16_t pairThenA[] = {0xD83D, 0xDE00, 'A', 0};
    const char16_t highThenA[] = {0xD800, 'A', 0};
    const char16_t lowAlone[] = {0xDC00, 0};
    const char16_t aThenHigh[] = {'A', 0xD83D, 0};
    const char16_t swapped[] = {0xDE00, 0xD83D, 0};
    const struct {
        const char16_t *text;
        int32_t limit;
        const char *expected;
    } cases[] = {
        {u"", -1, ""},
        {u"abc", 0, ""},
        {u"\u20AC", 0, ""},
        {u"A\u20AC", -1, "A\xE2\x82\xAC"},
        {u"\u20AC\u20AC", -1, "\xE2\x82\xAC\xE2\x82\xAC"},
        {u"\u20AC\u20AC", 5, "\xE2\x82\xAC"},
        {u"\u20AC\u20AC", 6, "\xE2\x82\xAC\xE2\x82\xAC"},
        {u"\u00E9", 1, ""},
        {u"\u00E9", 2, "\xC3\xA9"},
        {u"\u07FF\u0800\uFFFF", -1, "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {pairThenA, -1,
         "\xF0\x9F\x98\x80"
         "A"},
        {pairThenA, 4, "\xF0\x9F\x98\x80"},
        {pairThenA, 3, ""},
        {highThenA, -1,
         "\xED\xA0\x80"
         "A"},
        {lowAlone, -1, "\xED\xB0\x80"},
        {aThenHigh, -1, "A"},
        {swapped, -1, "\xED\xB8\x80"},
        {u"\u0800\u0800\u0800\u0800", -1, "\xE0\xA0\x80\xE0\xA0\x80\xE0\xA0\x80\xE0\xA0\x80"},
    };
    for (const auto &conversion : cases) {
        EXPECT_EQ(convert(conversion.text, conversion.limit), conversion.expected)
            << "limit " << conversion.limit << ", expected " << conversion.expected;
    }
}

TEST(WideStringToUtf8, StrictSurrogatesFail) {
    StrictSurrogates strict;
    const char16_t highThenA[] = {0xD800, 'A', 0};
    const char16_t aThenHigh[] = {'A', 0xD83D, 0};
    const char16_t lowAlone[] = {0xDC00, 0};
    EXPECT_EQ(convert(highThenA, -1), "<null>");
    EXPECT_EQ(convert(aThenHigh, -1), "<null>");
    EXPECT_EQ(convert(lowAlone, -1), "<null>");
    EXPECT_EQ(convert(u"ok\U0001F600", -1), "ok\xF0\x9F\x98\x80");
}

// Source and cursor move past whole characters only, so a call that ran out of room can be
// repeated with a later output end.
TEST(Utf16ToUtf8, StopsAndRestartsAtCharacters) {
    const char16_t text[] = {'a', 0x20AC, 0xD83D, 0xDE00, 0xD83D};
    const char16_t *source = text;
    char output[16];
    char *cursor = output;
    EXPECT_EQ(Utf16_ToUtf8(&source, text + 5, &cursor, output + 3, true), kUtf16OutputFull);
    EXPECT_EQ(source, text + 1);
    EXPECT_EQ(cursor, output + 1);
    // The 'a' takes one byte and 0x20AC three, so 3 of the 7 are left, too few for the four-byte
    // pair.
    EXPECT_EQ(Utf16_ToUtf8(&source, text + 5, &cursor, output + 7, true), kUtf16OutputFull);
    EXPECT_EQ(source, text + 2);
    EXPECT_EQ(cursor, output + 4);
    EXPECT_EQ(Utf16_ToUtf8(&source, text + 5, &cursor, output + 16, true), kUtf16TruncatedPair);
    EXPECT_EQ(source, text + 4);
    EXPECT_EQ(std::string(output, cursor), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
    source = text + 4;
    EXPECT_EQ(Utf16_ToUtf8(&source, text + 4, &cursor, output + 16, true), kUtf16Done);
    const char16_t lone[] = {'b', 0xDC00, 'c'};
    source = lone;
    cursor = output;
    EXPECT_EQ(Utf16_ToUtf8(&source, lone + 3, &cursor, output + 16, false), kUtf16LoneSurrogate);
    EXPECT_EQ(source, lone + 1);
    EXPECT_EQ(cursor, output + 1);
}
