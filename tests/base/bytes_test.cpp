// The inline byte search and copy: every length and position around their word and block sizes,
// from unaligned starts, with guard bytes around the target.
#include "lib/base/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// At skew 7 the copy starts 23 bytes into the target and still leaves 17 guard bytes behind it,
// because the target has 8 bytes to spare for the skew.
constexpr size_t kGuard = 16;
constexpr char kGuardByte = '\x5a';
constexpr size_t kLongest = 70;

TEST(MemoryCopyTest, CopiesExactlyTheLengthAtEveryAlignment) {
    std::string source;
    // Eight bytes more than the longest copy, so that skew 7 with length 70 still reads inside the
    // source (7 + 70 = 77 of 78).
    for (size_t at = 0; at < kLongest + 8; ++at) {
        source += static_cast<char>('A' + at % 26);
    }
    for (size_t skew = 0; skew < 8; ++skew) {
        for (size_t length = 0; length <= kLongest; ++length) {
            std::string target(kGuard + length + kGuard + 8, kGuardByte);
            Memory_Copy(target.data() + kGuard + skew, source.data() + skew, length);
            std::string expected(kGuard + length + kGuard + 8, kGuardByte);
            expected.replace(kGuard + skew, length, source, skew, length);
            ASSERT_EQ(target, expected) << "length " << length << " skew " << skew;
        }
    }
}

TEST(MemoryFindByteTest, FindsTheFirstAtEveryPositionAndNothingPastTheLength) {
    for (size_t length = 0; length <= 40; ++length) {
        for (size_t skew = 0; skew < 8; ++skew) {
            // The byte sought stands right after the length too: the search must stop before it.
            std::string bytes(skew + length + 1, 'x');
            bytes[skew + length] = '\n';
            const char *start = bytes.data() + skew;
            ASSERT_EQ(Memory_FindByte(start, length, '\n'), nullptr) << length;
            for (size_t at = 0; at < length; ++at) {
                std::string marked = bytes;
                marked[skew + at] = '\n';
                // A second match two bytes further on must not win over the first. With length 5
                // and at 2 it lands on byte 4; with at 3 it would fall on the sentinel, so none is
                // placed.
                if (at + 2 < length) {
                    marked[skew + at + 2] = '\n';
                }
                const char *markedStart = marked.data() + skew;
                ASSERT_EQ(Memory_FindByte(markedStart, length, '\n'), markedStart + at)
                    << "length " << length << " at " << at;
            }
        }
    }
}

// Bytes that differ only in the top bit stand before their partners: 0xff before 0x7f, 0x01 before
// 0x81, 0x80 before the NUL. A search that ignored that bit would answer 1, 3 and 0 instead of 2,
// 4 and 5.
TEST(MemoryFindByteTest, TellsNulAndHighBytesApart) {
    const char bytes[] = "\x80\xff\x7f\x01\x81\x00tail";
    EXPECT_EQ(Memory_FindByte(bytes, sizeof bytes, '\0'), bytes + 5);
    EXPECT_EQ(Memory_FindByte(bytes, sizeof bytes, '\x81'), bytes + 4);
    EXPECT_EQ(Memory_FindByte(bytes, sizeof bytes, '\x7f'), bytes + 2);
    // Length 5 ends right before the NUL at index 5.
    EXPECT_EQ(Memory_FindByte(bytes, 5, '\0'), nullptr);
}

}  // namespace
