// Runs one format case in every buffer shape: a large fixed buffer, every truncating capacity,
// capacity 0, the growable sink and the str helpers, with guard bytes around each fixed buffer.
#pragma once

#include <string_view>

// The output must be exactly `expected` (its size is the expected result count).
void expectFormat(std::string_view expected, const char *format, ...);
// The call must fail with -1 in every shape.
void expectFailure(const char *format, ...);

// A buffer of `capacity` bytes filled with kMarker, with kGuard marker bytes on each side.
struct GuardedBuffer {
    static constexpr size_t kGuard = 16;
    static constexpr char kMarker = static_cast<char>(0xA5);
    explicit GuardedBuffer(size_t capacity);
    ~GuardedBuffer();
    char *data() const { return storage + kGuard; }
    bool guardsIntact() const;
    // True when no byte from `from` to the end of the buffer was written.
    bool untouchedFrom(size_t from) const;
    size_t capacity;
    char *storage;
};
