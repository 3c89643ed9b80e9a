// The format engine: conversions, flags, widths, precisions, modifiers, positions and limits.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/string/format.h"
#include "lib/string/format_internal.h"
#include "lib/string/utf.h"
#include "tests/string/format_calls.h"
#include "tests/string/format_driver.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

int32_t formatWithLocale(char **buffer, const char *grouping, char separator, size_t capacity,
                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = FormatEngine_FormatLocale(buffer, grouping, separator, capacity, format, args);
    va_end(args);
    return result;
}

// Every value travels as a long long, also for conversions that read 32 bits. They take its low
// half, which works because it is the last argument and no later one can shift. The result is the
// full count and becomes the string's length, so outputs must stay below the 128 bytes of the
// buffer.
std::string grouped(const char *grouping, const char *format, long long value) {
    char buffer[128];
    char *data = buffer;
    int32_t result = formatWithLocale(&data, grouping, ',', sizeof buffer, format, value);
    return result < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(result));
}

}  // namespace

// A percent sign is padded like a character: %5% gives four blanks in front, %05% four zeros. An
// unknown conversion letter prints itself, while a directive that the end of the format cuts off
// prints nothing.
TEST(FormatEngine, LiteralsAndOtherCharacters) {
    expectFormat("", "");
    expectFormat("plain text", "plain text");
    expectFormat("    %", "%5%");
    expectFormat("%    ", "%-5%");
    expectFormat("0000%", "%05%");
    expectFormat("y", "%y");
    expectFormat("abc", "abc%");
    expectFormat("abc", "abc%-08.3l");
    expectFormat("$", "%$");
    expectFormat("a%b", "a%%b");
}

// Plus beats space in either order, and minus beats zero. A precision switches zero padding off:
// %06.3d of -7 makes 007, adds the sign for four characters and fills the other two with blanks.
// The short modifiers cut the argument before printing, so %hhd of 257 keeps the low byte, 1.
TEST(FormatEngine, SignedDecimal) {
    expectFormat("", "%.0d", 0);
    expectFormat("0", "%d", 0);
    expectFormat("-2147483648", "%d", INT_MIN);
    expectFormat("2147483647", "%i", INT_MAX);
    expectFormat("5", "%+u", 5);
    expectFormat(" 5", "% d", 5);
    expectFormat("+5", "%+ d", 5);
    expectFormat("+5", "% +d", 5);
    expectFormat("-5", "% d", -5);
    expectFormat("-0042", "%05d", -42);
    expectFormat("-42  ", "%-05d", -42);
    expectFormat("  007", "%5.3d", 7);
    expectFormat("  -007", "%06.3d", -7);
    expectFormat("+00042", "%+06d", 42);
    expectFormat("-1", "%hd", 65535);
    expectFormat("-128", "%hhd", 128);
    expectFormat("1", "%hhd", 257);
    expectFormat("-9223372036854775808", "%lld", LLONG_MIN);
    expectFormat("9223372036854775807", "%I64d", LLONG_MAX);
    expectFormat("-1", "%ld", -1);
    expectFormat("-1", "%D", -1);
    expectFormat("12345678901", "%jd", 12345678901LL);
}

// The octal # adds a leading zero that counts towards the precision, so %#.4o of 8 turns 010 into
// 0010. The hex prefix is left out for zero and counts towards the width, not the precision:
// %#8.4x of 255 is two blanks, 0x and 00ff. Pointers print in capitals and ignore #; unsigned
// conversions ignore plus and space.
TEST(FormatEngine, UnsignedOctalHexPointer) {
    expectFormat("4294967295", "%u", 4294967295u);
    expectFormat("255", "%hhu", 511);
    expectFormat("65535", "%hu", -1);
    expectFormat("18446744073709551615", "%llu", ULLONG_MAX);
    expectFormat("4294967295", "%U", -1);
    expectFormat("0", "%#.0o", 0);
    expectFormat("", "%.0o", 0);
    expectFormat("0", "%#o", 0);
    expectFormat("010", "%#o", 8);
    expectFormat("0010", "%#.4o", 8);
    expectFormat("37777777777", "%O", -1);
    expectFormat("1777777777777777777777", "%llo", ULLONG_MAX);
    expectFormat("0", "%#x", 0);
    expectFormat("", "%#.0x", 0);
    expectFormat("0xff", "%#x", 255);
    expectFormat("0XFF", "%#X", 255);
    expectFormat("0x00ff", "%#06x", 255);
    expectFormat("  0x00ff", "%#8.4x", 255);
    expectFormat("ffffffffffffffff", "%llx", ULLONG_MAX);
    expectFormat("1A2B", "%p", reinterpret_cast<void *>(0x1A2B));
    expectFormat("00001A2B", "%08p", reinterpret_cast<void *>(0x1A2B));
    expectFormat("1A2B", "%#p", reinterpret_cast<void *>(0x1A2B));
    // Every digit of the widest pointer: 16 on x64, 8 on x86.
    expectFormat(std::string(2 * sizeof(void *), 'F'), "%p", reinterpret_cast<void *>(UINTPTR_MAX));
    expectFormat("0", "%p", nullptr);
    expectFormat("5", "% u", 5);
    expectFormat("ff", "%+x", 255);
}

TEST(FormatEngine, LengthModifiers) {
    expectFormat("4294967296", "%I64u", 4294967296ULL);
    expectFormat("4294967296", "%qu", 4294967296ULL);
    expectFormat("4294967296", "%Lu", 4294967296ULL);
    // size_t and ptrdiff_t at a pointer's width, in one slot: the next argument follows.
    const std::string sizeMax = std::to_string(SIZE_MAX) + " 7";
    expectFormat(sizeMax, "%zu %d", SIZE_MAX, 7);
    expectFormat(sizeMax, "%Zu %d", SIZE_MAX, 7);
    expectFormat(sizeMax, "%Iu %d", SIZE_MAX, 7);
    expectFormat(std::to_string(PTRDIFF_MIN) + " 7", "%td %d", PTRDIFF_MIN, 7);
    expectFormat(std::to_string(PTRDIFF_MIN) + " 7", "%Id %d", PTRDIFF_MIN, 7);
    // A 64-bit argument takes two slots on x86, one on x64.
    expectFormat("4294967296 7", "%I64u %d", 4294967296ULL, 7);
    expectFormat("4294967295", "%I32u", -1);
    expectFormat("-1", "%I32d", -1);
    // 'I' followed by anything but 64 or 32 is the size modifier; the rest reads normally.
    expectFormat("     4", "%I6d", static_cast<size_t>(4));
    expectFormat("  4d", "%I3xd", static_cast<size_t>(4));
    // The second l makes 64 bit, a third sets long again, which 64 bit beats.
    expectFormat("4294967296", "%lllu", 4294967296ULL);
    expectFormat("-1", "%lhd", -1);
    expectFormat("-1", "%hld", -1);
    expectFormat("4294967295", "%hhlu", -1);
    expectFormat("4294967295", "%hlu", -1);
}

// A negative width from an argument means left-justify at its absolute value, and a negative
// precision counts as none given. With positions, %2$*1$d takes the width from argument 1 and the
// value from argument 2.
TEST(FormatEngine, WidthsAndPrecisionsFromArguments) {
    expectFormat("1    ", "%*d", -5, 1);
    expectFormat("    1", "%*d", 5, 1);
    expectFormat("abc", "%.*s", -1, "abc");
    expectFormat("ab", "%.*s", 2, "abc");
    expectFormat("  007", "%*.*d", 5, 3, 7);
    expectFormat("7", "%.*d", -3, 7);
    // Digits after '*' replace its width, the negative sign's left-justify stays.
    expectFormat("7  ", "%*3d", -9, 7);
    expectFormat("  7", "%*3d", 9, 7);
    expectFormat("   42", "%2$*1$d", 5, 42);
    expectFormat("042", "%2$.*1$d", 3, 42);
    expectFormat("", "%.d", 0);
    expectFormat("00042", "%.05d", 42);
}

// A precision counts bytes but does not split a UTF-8 character: in the %.2s case the second
// character would end at byte 3, so the text stops after a. Likewise %.5s keeps one three-byte
// character, as two need 6. The (null) text obeys the precision too, and zero padding applies to
// strings unless minus is given.
TEST(FormatEngine, Strings) {
    expectFormat("(null)", "%s", nullptr);
    expectFormat("(nu", "%.3s", nullptr);
    expectFormat("a", "%.2s", "a\xC3\xA9");
    expectFormat("a\xC3\xA9", "%.3s", "a\xC3\xA9");
    expectFormat("a\xC3\xA9", "%s", "a\xC3\xA9");
    expectFormat("\xE2\x82\xAC", "%.5s", "\xE2\x82\xAC\xE2\x82\xAC");
    expectFormat("ab", "%.10s", "ab");
    expectFormat("000ab", "%05s", "ab");
    expectFormat("ab   ", "%-05s", "ab");
    expectFormat("   ab", "%5s", "ab");
    expectFormat("   ab", "%5.2s", "abc");
    expectFormat("ab", "%+s", "ab");
    expectFormat(std::string(40, ' '), "%40s", "");
    // The temporary string lives until the end of this full expression, so its pointer stays valid
    // through all the runs inside expectFormat.
    expectFormat("x"s + std::string(300, '-') + "y", "x%sy", std::string(300, '-').c_str());
}

// %c writes the low byte of its int, so 0x100 gives a zero byte. Such outputs are sv literals
// because their length must include the zero, where a plain C string would end. The wide forms
// convert the character instead and fail when the locale has no byte for it.
TEST(FormatEngine, Characters) {
    expectFormat("A", "%c", 'A');
    expectFormat("\0"sv, "%c", 0);
    expectFormat("a\0b"sv, "a%cb", 0x100);
    expectFormat("    A", "%5c", 'A');
    expectFormat("A    ", "%-5c", 'A');
    expectFormat("A", "%hhc", 'A');
    expectFormat("A", "%llc", 'A');
    expectFormat("A", "%C", static_cast<int>(u'A'));
    expectFormat("A", "%lc", static_cast<int>(u'A'));
    expectFormat("  A", "%3lc", static_cast<int>(u'A'));
    expectFormat("\0"sv, "%C", 0);
    expectFailure("x%Cy", 0x20AC);
    expectFailure("%lc", 0x100);
}

// The C runtime's C locale: msvcrt maps every character up to U+00FF to its byte; glibc's C
// locale is ASCII only and fails from U+0080 on.
TEST(FormatEngine, WideCharactersOfTheCLocale) {
#ifdef _WIN32
    expectFormat("\x80", "%C", 0x80);
    expectFormat("\xE9", "%lc", 0xE9);
    expectFormat("\xFF", "%C", 0xFF);
#else
    expectFailure("%C", 0x80);
    expectFailure("%lc", 0xE9);
    expectFailure("%C", 0xFF);
#endif
    expectFormat("\x7F", "%C", 0x7F);
}

TEST(FormatEngine, WideStrings) {
    expectFormat("abc", "%S", u"abc");
    expectFormat("abc", "%ls", u"abc");
    expectFormat("(null)", "%S", nullptr);
    expectFormat("(n", "%.2ls", nullptr);
    expectFormat("A\xE2\x82\xAC", "%S", u"A\u20AC");
    expectFormat("\xE2\x82\xAC", "%.5S", u"\u20AC\u20AC");
    expectFormat("", "%.1S", u"\u00E9");
    expectFormat("  \xC3\xA9", "%4S", u"\u00E9");
    expectFormat("\xF0\x9F\x98\x80|\xE2\x82\xAC", "%S|%S", u"\U0001F600", u"\u20AC");
    expectFormat("ab", "%lls", "ab");
    expectFormat("x1y2", "%Sy%S", u"x1", u"2");
}

// Longer than the engine's conversion chunk, so that a cut buffer takes several chunks.
TEST(FormatEngine, LongWideStringsInEveryShape) {
    // Each pair is two UTF-16 units and 4 bytes of UTF-8, so the 40 pairs give 160 bytes and width
    // 170 adds 10 blanks.
    std::u16string wide;
    std::string narrow;
    for (int pair = 0; pair < 40; pair++) {
        wide += u"a\u20AC";
        narrow += "a\xE2\x82\xAC";
    }
    expectFormat(narrow + std::string(10, ' ') + "|", "%-170S|", wide.c_str());
    expectFormat("<" + std::string(10, ' ') + narrow, "<%170S", wide.c_str());
    // 25 pairs fill 100 bytes and the next a makes 101. At precision 103 the following character
    // would need byte 104, so the output is the same 101 bytes.
    expectFormat(narrow.substr(0, 101), "%.101S", wide.c_str());
    expectFormat(narrow.substr(0, 101), "%.103S", wide.c_str());
    expectFormat(narrow.substr(0, 100), "%.100S", wide.c_str());
}

// Strict surrogates: the character where a precision stops is still checked, as the conversion
// meets it before it knows that it does not fit.
TEST(FormatEngine, WideStringsWithStrictSurrogates) {
    const char16_t okThenLow[] = {'o', 'k', 0xDC00, 0};
    const char16_t endsHigh[] = {'o', 'k', 0xD800, 0};
    // This flag outlives the test, so it must be back to true before the end. The checks in
    // between carry on after a mismatch and so reach the line that restores it.
    tolerateLoneSurrogates = false;
    expectFailure("x%Sy", okThenLow);
    expectFailure("%.2S", okThenLow);
    expectFailure("%.2S", endsHigh);
    expectFormat("o", "%.1S", okThenLow);
    expectFormat("\xF0\x9F\x98\x80", "%S", u"\U0001F600");
    tolerateLoneSurrogates = true;
    // With tolerance, a high surrogate at the end is dropped, while a lone low one is encoded as
    // three bytes.
    expectFormat("ok", "%S", endsHigh);
    expectFormat("ok\xED\xB0\x80", "%S", okThenLow);
}

// The floating letters make the whole call fail with -1. A long double may have a different size
// from a double in the argument list, so %Lf needs its own call.
TEST(FormatEngine, FloatingConversionsFail) {
    for (const char *format : {"x%fy", "%e", "%E", "%g", "%G", "%5.2f"}) {
        expectFailure(format, 1.0);
    }
    expectFailure("%Lf", 1.0L);
    expectFailure("%F", 1.0);
    // 'a' and 'A' print themselves but take their argument, so later positions stay in place.
    expectFormat("a 5", "%a %d", 1.0, 5);
    expectFormat("A|7", "%A|%d", 2.0, 7);
}

// Variadic arguments can be read just in order, so each position below the highest must be stepped
// over with the right type. In the %s %5$d case nothing names positions 2 to 4, and they are read
// as ints. A plain directive after a positional one continues behind it: %3$d %d prints arguments
// 3 and 4.
TEST(FormatEngine, Positions) {
    expectFormat("b a", "%2$s %1$s", "a", "b");
    expectFormat("7 7", "%d %1$d", 7);
    expectFormat("77", "%d%1$d", 7);
    expectFormat("2", "%2$d", 1, 2);
    expectFormat("8", "%8$d", 1, 2, 3, 4, 5, 6, 7, 8);
    expectFormat("20 1", "%20$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                 18, 19, 20);
    expectFormat("s 5", "%s %5$d", "s", 2, 3, 4, 5);
    expectFormat("3 4", "%3$d %d", 1, 2, 3, 4);
    expectFormat("x 4294967296 y", "%3$s %2$llu %1$s", "y", 4294967296ULL, "x");
    expectFormat("c:b", "%2$c:%1$c", 'b', 'c');
}

// A position with more digits than an int32 holds, or outside 1..2147483647, fails the call
// before any argument is read.
TEST(FormatEngine, PositionsOutOfRangeFail) {
    expectFailure("%2147483648$d", 1);
    expectFailure("%99999999999999999999$d", 1);
    expectFailure("ok %*0$d", 1, 2);
    expectFailure("%.*0$d", 1, 2);
    // 4294967297 is 2^32 + 1, so a counter that wrapped at 32 bits would take it for position 1.
    expectFailure("%*4294967297$d", 1, 2);
    // A position that no conversion uses is harmless.
    expectFormat("%", "%99999999999$%");
}

// Each byte of the grouping string is a group size, counted from the right, and the last one
// repeats: \3\2 splits off 123 and then pairs. 0x7f ends the grouping, so \2\x7f leaves 12345
// whole. Hex is not grouped. Separators count towards width and precision: 1,234,567 has 9
// characters, so %'.9d adds no zeros, %'.11d adds two and %'015d six.
TEST(FormatEngine, Grouping) {
    EXPECT_EQ(grouped("\3", "%'d", 1234567), "1,234,567");
    EXPECT_EQ(grouped("\3", "%'u", 1234567), "1,234,567");
    EXPECT_EQ(grouped("\3", "%'x", 1234567), "12d687");
    EXPECT_EQ(grouped("\3", "%'o", 8), "10");
    EXPECT_EQ(grouped("", "%'d", 1234567), "1234567");
    EXPECT_EQ(grouped("\3", "%'d", -1234567), "-1,234,567");
    EXPECT_EQ(grouped("\3", "%'d", 123), "123");
    EXPECT_EQ(grouped("\3", "%'d", 1000), "1,000");
    EXPECT_EQ(grouped("\3", "%d", 1234567), "1234567");
    EXPECT_EQ(grouped("\3\2", "%'lld", 1234567890123LL), "12,34,56,78,90,123");
    EXPECT_EQ(grouped("\2\x7f", "%'d", 1234567), "12345,67");
    EXPECT_EQ(grouped("\1", "%'u", 4294967295LL), "4,2,9,4,9,6,7,2,9,5");
    EXPECT_EQ(grouped("\3", "%'llu", 18446744073709551615ULL), "18,446,744,073,709,551,615");
    EXPECT_EQ(grouped("\3", "%'015d", 1234567), "0000001,234,567");
    EXPECT_EQ(grouped("\3", "%'.9d", 1234567), "1,234,567");
    EXPECT_EQ(grouped("\3", "%'.11d", 1234567), "001,234,567");
}

// Every store width writes exactly its bytes; the count includes text a fixed buffer dropped.
TEST(FormatEngine, CountStores) {
    constexpr size_t kPointer = sizeof(void *);  // what ptrdiff_t and size_t stores take
    const struct {
        const char *format;
        size_t bytes;
    } stores[] = {{"%hhn", 1},       {"%hn", 2},        {"%n", 4},         {"%ln", 4},
                  {"%lln", 8},       {"%Ln", 8},        {"%qn", 8},        {"%I64n", 8},
                  {"%jn", 8},        {"%tn", kPointer}, {"%zn", kPointer}, {"%Zn", kPointer},
                  {"%In", kPointer}, {"%I32n", 4}};
    // The count is 0x1032F, so a store of one byte must leave 2F and a store of two 032F. The
    // width argument produces that many blanks from an empty string, far more than the 16-byte
    // buffer takes.
    const int32_t count = 0x10203 + 300;
    for (const auto &store : stores) {
        SCOPED_TRACE(store.format);
        std::string format = "%*s" + std::string(store.format) + "|";
        unsigned char cells[9];
        memset(cells, 0xEE, sizeof cells);
        char buffer[16];
        EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, format.c_str(), count, "", cells),
                  count + 1);
        // Widened to 64 bits, the count holds the expected bytes of each store as a prefix, which
        // relies on little-endian order.
        int64_t expected = count;
        unsigned char bytes[8];
        memcpy(bytes, &expected, sizeof bytes);
        EXPECT_EQ(memcmp(cells, bytes, store.bytes), 0);
        for (size_t index = store.bytes; index < sizeof cells; index++) {
            EXPECT_EQ(cells[index], 0xEE);
        }
    }
    int stored = -1;
    // expectFormat runs the call in many shapes and each stores again. What remains is from the
    // last one, String_FormatInto at size 3, which cuts abcd after ab.
    expectFormat("abcd", "ab%ncd", &stored);
    EXPECT_EQ(stored, 2);
    expectFormat("  5x", "%3d%nx", 5, &stored);
    EXPECT_EQ(stored, 3);
    long long stored64 = -1;
    expectFormat("-12", "%2$d%1$lln", &stored64, -12);
    EXPECT_EQ(stored64, 3);
    // A null target fails the call instead of writing through it.
    expectFailure("ab%n", nullptr);
}

// Nine letters and the terminator fill the 10 bytes, yet the result counts all 20. At capacity 0
// the buffer is not written at all, not even with a terminator.
TEST(FormatEngine, FixedBufferKeepsPrefixAndCountsAll) {
    char buffer[10];
    EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, "%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_EQ(std::string(buffer), "abcdefghi");
    char untouched = 'Q';
    EXPECT_EQ(TestFormat_Fixed(&untouched, 0, "%s%d", "abc", 12), 5);
    EXPECT_EQ(untouched, 'Q');
}

// After a failure a fixed buffer holds what earlier flushes delivered, terminated right after.
TEST(FormatEngine, FixedBufferAfterFailure) {
    char buffer[64];
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, "ab%dcd%fxy", 5, 1.0), -1);
    EXPECT_STREQ(buffer, "ab5");
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, "x%fy", 1.0), -1);
    EXPECT_STREQ(buffer, "");
}

// What a failed call queued since the last delivery is never written: not the literal before the
// failing directive, nor the runs after an 'n', which delivers nothing; the eighth piece of a batch
// delivers it at once.
TEST(FormatEngine, FailureWritesNothingPastTheLastDelivery) {
    int counts[8];
    const struct {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, so one table can hold
        // calls with different variadic arguments.
        int32_t (*run)(char *buffer, size_t capacity, int *counts);
        const char *delivered;
    } cases[] = {
        {"literal before the failure",
         [](char *buffer, size_t capacity, int *) {
             return TestFormat_Fixed(buffer, capacity, "ab%dcd%fxy", 5, 1.0);
         },
         "ab5"},
        {"runs after n",
         [](char *buffer, size_t capacity, int *n) {
             return TestFormat_Fixed(buffer, capacity, "ab%s%nxy%nz%f", "cd", n, n + 1, 1.0);
         },
         "abcd"},
        {"seven runs after n",
         [](char *buffer, size_t capacity, int *n) {
             return TestFormat_Fixed(buffer, capacity, "a%nb%nc%nd%ne%nf%ng%n%f", n, n + 1, n + 2,
                                     n + 3, n + 4, n + 5, n + 6, 1.0);
         },
         ""},
        {"eighth run after n",
         [](char *buffer, size_t capacity, int *n) {
             return TestFormat_Fixed(buffer, capacity, "a%nb%nc%nd%ne%nf%ng%nh%n%f", n, n + 1,
                                     n + 2, n + 3, n + 4, n + 5, n + 6, n + 7, 1.0);
         },
         "abcdefgh"},
        {"field cut by the buffer",
         [](char *buffer, size_t, int *) {
             // Claims 6 of the 64 bytes: the nine-wide field is cut to 7 and four blanks, and what
             // follows the cut must not land behind it.
             return TestFormat_Fixed(buffer, 6, "%-9d|%S%f", 7, u"\u20AC", 1.0);
         },
         "7    "},
    };
    for (const auto &failure : cases) {
        GuardedBuffer buffer(64);
        EXPECT_EQ(failure.run(buffer.data(), buffer.capacity, counts), -1) << failure.name;
        EXPECT_STREQ(buffer.data(), failure.delivered) << failure.name;
        EXPECT_TRUE(buffer.untouchedFrom(strlen(failure.delivered) + 1)) << failure.name;
        EXPECT_TRUE(buffer.guardsIntact()) << failure.name;
    }
}

// The new capacity is the smallest multiple of the old one that holds text and terminator. First
// 199 + 1 bytes are needed: 3 * 64 = 192 is too small, so it becomes 256. Then 199 + 500 + 1 = 700
// exceeds 2 * 256, so it becomes 768.
TEST(FormatEngine, GrowableSinkGrowsByWholeMultiples) {
    FormatSink sink{true, false, static_cast<char *>(malloc(64)), 64, 0};
    std::string text(700, 'g');
    PendingPieces pending{};
    pending.pieces[0] = PendingPiece{text.data(), 199};
    pending.count = 1;
    pending.total = 199;
    EXPECT_EQ(FormatSink_Flush(&sink, &pending), 0);
    EXPECT_EQ(sink.capacity, 256u);
    EXPECT_EQ(sink.length, 199u);
    pending.pieces[0].size = 500;
    pending.total = 500;
    EXPECT_EQ(FormatSink_Flush(&sink, &pending), 0);
    EXPECT_EQ(sink.capacity, 768u);
    EXPECT_EQ(sink.length, 699u);
    EXPECT_EQ(std::string(sink.buffer, sink.length), text.substr(0, 699));
    EXPECT_FALSE(sink.failed);
    free(sink.buffer);
}

TEST(FormatEngine, GrowableBuffer) {
    char *empty = nullptr;
    EXPECT_EQ(formatWithLocale(&empty, "", 0, 0, ""), 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    free(empty);
    expectFormat(std::string(199, 'a') + std::string(699, 'b'), "%s%s",
                 std::string(199, 'a').c_str(), std::string(699, 'b').c_str());
    expectFormat(std::string(5000, ' ') + "1", "%5001d", 1);
}

TEST(FormatEngine, BatchesOfManyPieces) {
    expectFormat("a1b2c3d4e5f6g7h8i9j", "a%db%dc%dd%de%df%dg%dh%di%dj", 1, 2, 3, 4, 5, 6, 7, 8, 9);
    expectFormat("-" + std::string(37, '0') + "1 +" + std::string(3, '0') + "2", "%-.38d %+05d", -1,
                 2);
    expectFormat(std::string(32, ' ') + "0x" + std::string(40, '0') + "f", "%#75.41x", 15);
}

// Past the first 16 directives the engine reads the format again by itself.
TEST(FormatEngine, ManyDirectives) {
    expectFormat("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,",
                 "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,", 1, 2, 3, 4, 5, 6,
                 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    expectFormat(std::string(20, '%') + "  7|x|   ab",
                 "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%3d|%c|%*s", 7, 'x', 5, "ab");
    // The eighteen percent signs use up the first 16 directives, so the first position appears in
    // the part read later, and the arguments must still be picked by number.
    expectFormat(std::string(18, '%') + "b a", "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%2$s %1$s", "a",
                 "b");
}

// Outputs near 2147483647 bytes run into a capacity-0 or small buffer, so they cost no memory.
TEST(FormatEngine, CountLimit) {
    char buffer[16];
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%2147483647d", 5), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, "%2147483647d", 5), 2147483647);
    EXPECT_EQ(std::string(buffer), std::string(15, ' '));
    // The total may reach INT_MAX but not pass it: 2 + 2147483645 is exactly 2147483647, and one
    // more literal byte fails. Sign and prefix count too, so %#.2147483646x needs two bytes above
    // its precision and fails.
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "ab%2147483645d", 5), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "abc%2147483645d", 5), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%2147483647dx", 5), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%2147483648d", 5), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%.2147483647d", 5), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "-%.2147483646d", 5), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%+.2147483646d", 5), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%+.2147483647d", 5), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%#.2147483646x", 5), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%*d%*d", 2147483640, 1, 7, 1), 2147483647);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%*d%*d", 2147483640, 1, 8, 1), -1);
    // The width would be the absolute value of INT_MIN, 2147483648, which an int32 cannot hold.
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%*d", INT_MIN, 1), -1);
    EXPECT_EQ(TestFormat_Fixed(buffer, 0, "%1073741824d%1073741823d", 1, 2), 2147483647);
    memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(TestFormat_Fixed(buffer, sizeof buffer, "ab%2147483647d", 5), -1);
    EXPECT_STREQ(buffer, "");
}

// The digits are written backwards from end, and the returned pointer marks the first, so the text
// is the range between the two. Values with long runs of zeros check that zeros inside a number
// are kept. Octal zero with a leading zero asked for stays a single 0.
TEST(FormatEngine, Digits) {
    char scratch[100];
    char *end = scratch + sizeof scratch;
    const struct {
        uint64_t value;
        int32_t base;
        bool leadingZero;
        const char *expected;
    } cases[] = {{0, 10, false, "0"},
                 {9, 10, false, "9"},
                 {10, 10, false, "10"},
                 {4294967295u, 10, false, "4294967295"},
                 {4294967296ULL, 10, false, "4294967296"},
                 {ULLONG_MAX, 10, false, "18446744073709551615"},
                 {0x8000000000000000ULL, 10, false, "9223372036854775808"},
                 {100000000000000007ULL, 10, false, "100000000000000007"},
                 {10000000000000000ULL, 10, false, "10000000000000000"},
                 {4294967296000000001ULL, 10, false, "4294967296000000001"},
                 {255, 16, false, "ff"},
                 {0, 16, false, "0"},
                 {8, 8, true, "010"},
                 {0, 8, true, "0"},
                 {ULLONG_MAX, 8, true, "01777777777777777777777"}};
    for (const auto &digitCase : cases) {
        char *first = digitsU64(digitCase.value, end, digitCase.base, digitCase.leadingZero,
                                "0123456789abcdef?", false, ',', "\3");
        EXPECT_EQ(std::string(first, end), digitCase.expected);
    }
    char *first = digitsU32(1234567, end, 10, false, "0123456789abcdef?", true, '.', "\3");
    EXPECT_EQ(std::string(first, end), "1.234.567");
    EXPECT_DEATH(digitsU32(5, end, 7, false, "0123456789abcdef?", false, ',', ""), "");
}

// A bare number is counted before its digits are written in place: the count must be exact at
// every boundary where a digit is added, in both bases.
TEST(FormatEngine, DigitCountsMatchTheDigitsWritten) {
    std::vector<uint64_t> values{0, ULLONG_MAX};
    // The last power is 10^18, so power * 10 reaches 10^19, which still fits 64 bits; one step
    // further would wrap.
    for (uint64_t power = 10; power <= 10000000000000000000ULL / 10; power *= 10) {
        values.insert(values.end(), {power - 1, power, power * 10 - 1});
    }
    // Powers of 16 are among the powers of two. The loop ends at 63 because a shift by 64 is
    // undefined; ULLONG_MAX is in the list from the start.
    for (int32_t bit = 1; bit < 64; bit++) {
        values.insert(values.end(), {(1ULL << bit) - 1, 1ULL << bit});
    }
    char scratch[32];
    char *end = scratch + sizeof scratch;
    for (uint64_t value : values) {
        for (int32_t base : {10, 16}) {
            char *first = digitsU64(value, end, base, false, "0123456789abcdef?", false, ',', "");
            EXPECT_EQ(countDigits(value, base), end - first) << value << " in base " << base;
        }
    }
}

// The result is how many of the first length bytes to keep so that no character is split: a
// two-byte character at index 2 is kept at length 4 and dropped whole at length 3, leaving 2. The
// last four rows are malformed text and pin exact results: a lone 0x80 is kept, but two of them
// give 0.
TEST(FormatEngine, Utf8CutRule) {
    const struct {
        const char *text;
        size_t length;
        size_t expected;
    } cases[] = {{"ab\xC3\xA9x", 4, 4},
                 {"ab\xC3\xA9x", 3, 2},
                 {"\xE2\x82\xAC", 2, 0},
                 {"\xE2\x82\xAC", 3, 3},
                 {"a\xF0\x9F\x98\x80", 4, 1},
                 {"a\xF0\x9F\x98\x80", 5, 5},
                 {"abc", 0, 0},
                 {"\x80\x80", 2, 0},
                 {"\x80", 1, 1},
                 {"a\xFF", 2, 1},
                 {"\xC3\x80\x80\x80\x80\x80\x80\x80\x80", 9, 0}};
    for (const auto &cut : cases) {
        EXPECT_EQ(Utf8_CutLength(cut.text, cut.length), cut.expected)
            << cut.text << " " << cut.length;
    }
}

namespace {

// The argument table of a format: the highest position and the cells up to it.
struct BuiltTable {
    // Highest position used: 0 without conversions, -1 on failure, when cells stays empty.
    // Otherwise cells[n] is argument n and cells[0] is an unused zero.
    int32_t highest;
    std::vector<uint64_t> cells;
};

BuiltTable build(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Positions 0 to 7 fit this frame. From position 8 on, PositionalArgs_Build points values at a
    // heap table, which must be freed here, unlike the frame. The cells are copied out first, as
    // neither table outlives this function.
    uint64_t frame[8] = {};
    uint64_t *values = frame;
    BuiltTable table{PositionalArgs_Build(format, args, &values), {}};
    va_end(args);
    if (table.highest >= 0) {
        table.cells.assign(values, values + table.highest + 1);
    }
    EXPECT_EQ(values == frame, table.highest < 8) << format;
    if (values != frame) {
        free(values);
    }
    return table;
}

}  // namespace

TEST(PositionalArgs, TablesByPosition) {
    EXPECT_EQ(build("no conversions").highest, 0);
    // Argument 1 has no directive but must be read to get to argument 2, so its 7 is in the table.
    BuiltTable second = build("%2$d", 7, 9);
    EXPECT_EQ(second.highest, 2);
    EXPECT_EQ(second.cells, (std::vector<uint64_t>{0, 7, 9}));
    // Ints fill the low 32 bits and leave the high half zero: -7 becomes 0xFFFFFFF9, not a
    // sign-extended value.
    BuiltTable stars = build("%*.*d", 5, 3, -7);
    EXPECT_EQ(stars.cells, (std::vector<uint64_t>{0, 5, 3, 0xFFFFFFF9u}));
    BuiltTable untyped = build("%s%5$d", "s", 2, 3, 4, 5);
    EXPECT_EQ(untyped.highest, 5);
    EXPECT_EQ(std::vector<uint64_t>(untyped.cells.begin() + 2, untyped.cells.end()),
              (std::vector<uint64_t>{2, 3, 4, 5}));
    BuiltTable mixed = build("%3$lld %1$hhd %2$c", 1, 'c', -2LL);
    EXPECT_EQ(mixed.cells, (std::vector<uint64_t>{0, 1, 'c', 0xFFFFFFFFFFFFFFFEull}));
    BuiltTable heap = build("%8$d", 1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_EQ(heap.cells.size(), 9u);
    EXPECT_EQ(heap.cells[8], 8u);
    EXPECT_EQ(build("%0$d %*0$d", 1).highest, -1);
}

// The new size is the larger of double the old one and position + 1: 8 doubles to 16 for position
// 8, while 16 grows to 41 for position 40, as 32 would not do. Old entries are copied and new ones
// are zero. The starting frame is on the stack and must not be freed.
TEST(PositionalArgs, TypeTableGrowth) {
    int32_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t *types = frame;
    int32_t size = 8;
    PositionalArgs_GrowTypes(8, &types, &size);
    ASSERT_NE(types, frame);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(std::vector<int32_t>(types, types + 16),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    PositionalArgs_GrowTypes(40, &types, &size);
    EXPECT_EQ(size, 41);
    EXPECT_EQ(types[7], 8);
    EXPECT_EQ(types[40], 0);
    free(types);
    types = frame;
    size = 8;
    PositionalArgs_GrowTypes(20, &types, &size);
    EXPECT_EQ(size, 21);
    free(types);
}
