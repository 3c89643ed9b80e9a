/*
 * Runs one format call many times over, each time into a different output shape, and compares
 * count, text, terminator and surrounding memory with what is expected. The variadic entry points
 * turn their arguments into one va_list and hand it to a V function, which passes it on to the
 * helpers for the single shapes. A call uses up the list it is given, so each run works on its own
 * va_copy and the original stays at the first argument. GuardedBuffer supplies marker-filled
 * memory in which a stray write shows up.
 */
#include "tests/string/format_driver.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/format.h"
#include "lib/string/str.h"

// The layout is 16 guard bytes, capacity bytes and 16 guard bytes, all holding the marker.
// Capacity 0 still allocates 32 bytes, so data() is a real address, distinct from the null pointer
// that asks for a growable buffer.
GuardedBuffer::GuardedBuffer(size_t size) : capacity(size) {
    storage = static_cast<char *>(malloc(capacity + 2 * kGuard));
    memset(storage, kMarker, capacity + 2 * kGuard);
}

GuardedBuffer::~GuardedBuffer() { free(storage); }

bool GuardedBuffer::guardsIntact() const {
    for (size_t index = 0; index < kGuard; index++) {
        if (storage[index] != kMarker || storage[kGuard + capacity + index] != kMarker) {
            return false;
        }
    }
    return true;
}

// A start at or past capacity leaves nothing to check and gives true, so callers may pass kept + 1
// even when the terminator took the last byte.
bool GuardedBuffer::untouchedFrom(size_t from) const {
    for (size_t index = from; index < capacity; index++) {
        if (data()[index] != kMarker) {
            return false;
        }
    }
    return true;
}

namespace {

bool isAscii(std::string_view text) {
    for (char byte : text) {
        // Plain char may be signed: 0xC3 would then be negative and pass as less than 0x80 without
        // the cast.
        if (static_cast<unsigned char>(byte) >= 0x80) {
            return false;
        }
    }
    return true;
}

// The engine into a fixed buffer: the first capacity - 1 bytes, terminated, the full count.
void expectFixed(std::string_view expected, size_t capacity, const char *format, va_list args) {
    SCOPED_TRACE("fixed capacity " + std::to_string(capacity));
    GuardedBuffer buffer(capacity);
    char *data = buffer.data();
    va_list copy;
    va_copy(copy, args);
    int32_t result = FormatEngine_Format(&data, capacity, format, copy);
    va_end(copy);
    EXPECT_EQ(result, (int32_t)expected.size());
    EXPECT_EQ(data, buffer.data());
    EXPECT_TRUE(buffer.guardsIntact());
    // No terminator fits here, and capacity - 1 below would wrap round to the largest size_t.
    if (capacity == 0) {
        return;
    }
    // Five expected bytes at capacity 4 keep 3: the terminator is at index 3 while the result is
    // still 5.
    size_t kept = std::min(expected.size(), capacity - 1);
    EXPECT_EQ(std::string_view(data, kept), expected.substr(0, kept));
    EXPECT_EQ(data[kept], 0);
    EXPECT_TRUE(buffer.untouchedFrom(kept + 1));
}

void expectGrowable(std::string_view expected, const char *format, va_list args) {
    char *data = nullptr;
    va_list copy;
    va_copy(copy, args);
    int32_t result = FormatEngine_Format(&data, 0, format, copy);
    va_end(copy);
    EXPECT_EQ(result, (int32_t)expected.size());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string_view(data, expected.size()), expected);
    EXPECT_EQ(data[expected.size()], 0);
    free(data);

    size_t length = 12345;
    va_copy(copy, args);
    char *string = String_FormatAllocV(&length, format, copy, false);
    va_end(copy);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string_view(string, length), expected);
    free(string);
}

// String_FormatInto at a size: whole text, or (ASCII text) the cut prefix and -1.
void expectInto(std::string_view expected, size_t size, const char *format, va_list args) {
    SCOPED_TRACE("String_FormatInto size " + std::to_string(size));
    GuardedBuffer buffer(size);
    va_list copy;
    va_copy(copy, args);
    int32_t result = String_FormatInto(buffer.data(), size, format, copy);
    va_end(copy);
    EXPECT_TRUE(buffer.guardsIntact());
    // The terminator needs a byte too: 5 bytes fit size 6 but not 5, and at size 0 even empty text
    // gives -1.
    bool fits = expected.size() < size;
    EXPECT_EQ(result, fits ? (int32_t)expected.size() : -1);
    if (size == 0) {
        return;
    }
    size_t kept = fits ? expected.size() : size - 1;
    // For cut text with multi-byte characters just the result and the guards are checked, since
    // the cut need not fall at size - 1.
    if (fits || isAscii(expected)) {
        EXPECT_EQ(std::string_view(buffer.data(), kept), expected.substr(0, kept));
        EXPECT_EQ(buffer.data()[kept], 0);
        EXPECT_TRUE(buffer.untouchedFrom(kept + 1));
    }
}

void expectFormatV(std::string_view expected, const char *format, va_list args) {
    SCOPED_TRACE(std::string("format \"") + format + "\"");
    expectFixed(expected, expected.size() + 1 + 64, format, args);
    // Every truncating capacity of short outputs, a few of long ones.
    size_t step = expected.size() > 200 ? expected.size() / 7 : 1;
    // 700 bytes give step 100 and capacities 0, 100 and so on up to 700; 5 bytes give each
    // capacity from 0 to 6.
    for (size_t capacity = 0; capacity <= expected.size() + 1; capacity += step) {
        expectFixed(expected, capacity, format, args);
    }
    expectFixed(expected, expected.size(), format, args);
    expectGrowable(expected, format, args);
    expectInto(expected, expected.size() + 1, format, args);
    expectInto(expected, 0, format, args);
    expectInto(expected, expected.size(), format, args);
    expectInto(expected, expected.size() / 2 + 1, format, args);
}

void expectFailureV(const char *format, va_list args) {
    SCOPED_TRACE(std::string("failing format \"") + format + "\"");
    for (size_t capacity : {0, 1, 4, 256}) {
        GuardedBuffer buffer(capacity);
        char *data = buffer.data();
        va_list copy;
        va_copy(copy, args);
        EXPECT_EQ(FormatEngine_Format(&data, capacity, format, copy), -1);
        va_end(copy);
        EXPECT_TRUE(buffer.guardsIntact());
        // What earlier flushes delivered stays, terminated right after it.
        if (capacity != 0) {
            EXPECT_NE(memchr(data, 0, capacity), nullptr);
        }

        va_copy(copy, args);
        EXPECT_EQ(String_FormatInto(buffer.data(), capacity, format, copy), -1);
        va_end(copy);
        EXPECT_TRUE(buffer.guardsIntact());
        if (capacity != 0) {
            EXPECT_NE(memchr(buffer.data(), 0, capacity), nullptr);
        }
    }
    char *data = nullptr;
    va_list copy;
    va_copy(copy, args);
    // A null pointer with capacity 0 selects the growable sink; on failure it must hand back no
    // buffer, so there is nothing to free.
    EXPECT_EQ(FormatEngine_Format(&data, 0, format, copy), -1);
    va_end(copy);
    EXPECT_EQ(data, nullptr);

    size_t length = 12345;
    va_copy(copy, args);
    EXPECT_EQ(String_FormatAllocV(&length, format, copy, false), nullptr);
    va_end(copy);
    EXPECT_EQ(length, 12345u);
}

}  // namespace

void expectFormat(std::string_view expected, const char *format, ...) {
    va_list args;
    va_start(args, format);
    expectFormatV(expected, format, args);
    va_end(args);
}

void expectFailure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    expectFailureV(format, args);
    va_end(args);
}
