#include "lib/umlib/logtail.h"

#include <windows.h>

#include <string.h>

#include "lib/base/bytes.h"
#include "lib/umlib/logtail_internal.h"

namespace {

// The benchmark's variant of the library keeps no tail, so that one run shows what the tail costs.
#ifdef PLIX_LOG_TAIL_OFF
constexpr bool kKeepTail = false;
#else
constexpr bool kKeepTail = true;
#endif

// A line cannot hold a NUL, so one after each line marks where the next starts; copies drop them.
constexpr char kSeparator = '\0';
// Each attempt is torn only by other threads writing a whole ring's worth during one copy: past
// these the fatal path goes on with an empty tail rather than wait.
constexpr int kCopyAttempts = 8;

// The process's tail: zero at load and never emptied, so lines of an earlier start stay in it.
// The two buffers stay outside the ring's record: an initialised record would carry their zeros
// in the DLL's file.
char tailText[kLogTailCapacity];
LogTailRing tail = {tailText, sizeof tailText, 0, 0, 0};
// The copy that the fatal path hands to the dump writer; each snapshot overwrites it.
char snapshotText[kLogTailCapacity];

// The first separator among length bytes, or null.
const char *findSeparator(const char *bytes, size_t length) {
    return Memory_FindByte(bytes, length, kSeparator);
}

// Storage offsets go with positions; one per append is found from its position (a mask for the
// process's ring, whose size is a power of two; a division for a test's), and the others follow by
// addition.
size_t offsetOf(const LogTailRing *ring, uint64_t position) {
    uint64_t capacity = ring->capacity;
    bool powerOfTwo = (capacity & (capacity - 1)) == 0;
    return static_cast<size_t>(powerOfTwo ? position & (capacity - 1) : position % capacity);
}

// Of length bytes stored from offset on, those before storage wraps; the rest start at 0.
size_t firstPiece(const LogTailRing *ring, size_t offset, size_t length) {
    size_t untilWrap = ring->capacity - offset;
    return length < untilWrap ? length : untilWrap;
}

size_t offsetAfter(const LogTailRing *ring, size_t offset, size_t length) {
    size_t untilWrap = ring->capacity - offset;
    return length < untilWrap ? offset + length : length - untilWrap;
}

// Called with the log lock held.
void copyIn(LogTailRing *ring, size_t offset, const char *bytes, size_t length) {
    size_t first = firstPiece(ring, offset, length);
    Memory_Copy(ring->text + offset, bytes, first);
    Memory_Copy(ring->text, bytes + first, length - first);
}

void copyOut(const LogTailRing *ring, size_t offset, char *bytes, size_t length) {
    size_t first = firstPiece(ring, offset, length);
    memcpy(bytes, ring->text + offset, first);
    memcpy(bytes + first, ring->text, length - first);
}

// Called with the log lock held. The position just past the first separator from position `at`
// (stored at offset) on, or end when there is none before it.
uint64_t lineStartAfter(const LogTailRing *ring, uint64_t at, size_t offset, uint64_t end) {
    while (at < end) {
        size_t run = firstPiece(ring, offset, static_cast<size_t>(end - at));
        const char *piece = ring->text + offset;
        const char *separator = findSeparator(piece, run);
        if (separator != nullptr) {
            return at + static_cast<size_t>(separator - piece) + 1;
        }
        at += run;
        offset = 0;
    }
    return end;
}

// Removes the separators in place; returns the length of the lines left.
size_t joinLines(char *text, size_t length) {
    char *out = text;
    const char *in = text;
    const char *stop = text + length;
    while (in < stop) {
        const char *separator = findSeparator(in, static_cast<size_t>(stop - in));
        const char *lineEnd = separator != nullptr ? separator : stop;
        size_t lineLength = static_cast<size_t>(lineEnd - in);
        memmove(out, in, lineLength);
        out += lineLength;
        in = lineEnd + 1;
    }
    return static_cast<size_t>(out - text);
}

// One attempt of copyFromRing; false when a writer tore it. On success the copy holds *copied
// bytes and its first whole line starts at *start.
bool copyOnce(const LogTailRing *ring, char *copy, size_t *start, size_t *copied) {
    uint64_t end = __atomic_load_n(&ring->end, __ATOMIC_ACQUIRE);
    uint64_t begin = __atomic_load_n(&ring->begin, __ATOMIC_ACQUIRE);
    // begin may already be a later line's: then it can pass this end.
    if (begin > end || end - begin > ring->capacity) {
        return false;
    }
    size_t length = static_cast<size_t>(end - begin);
    copyOut(ring, offsetOf(ring, begin), copy, length);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint64_t reserved = __atomic_load_n(&ring->reserved, __ATOMIC_RELAXED);
    // Writers seen by the copy reached no further than reserved, so they overwrote no byte from
    // reserved - capacity on; a torn beginning is cut at the next line start.
    uint64_t firstIntact = reserved > ring->capacity ? reserved - ring->capacity : 0;
    *start = 0;
    *copied = length;
    if (firstIntact > begin) {
        if (firstIntact >= end) {
            return false;
        }
        size_t from = static_cast<size_t>(firstIntact - begin);
        const char *separator = findSeparator(copy + from, length - from);
        if (separator == nullptr) {
            return false;
        }
        *start = static_cast<size_t>(separator - copy) + 1;
    }
    return true;
}

}  // namespace

void appendToRing(LogTailRing *ring, const char *line, size_t length) {
    if (length >= ring->capacity) {
        line += length - (ring->capacity - 1);
        length = ring->capacity - 1;
    }
    uint64_t end = ring->end;
    uint64_t newEnd = end + length + 1;
    size_t offset = offsetOf(ring, end);
    size_t separatorOffset = offsetAfter(ring, offset, length);
    if (newEnd - ring->begin > ring->capacity) {
        // The line needs every byte before newEnd - capacity; one starts there when the byte before
        // it is a separator. That byte is the oldest kept, stored where the new separator goes.
        uint64_t oldest = newEnd - ring->capacity - 1;
        __atomic_store_n(&ring->begin, lineStartAfter(ring, oldest, separatorOffset, end),
                         __ATOMIC_RELAXED);
    }
    __atomic_store_n(&ring->reserved, newEnd, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    copyIn(ring, offset, line, length);
    ring->text[separatorOffset] = kSeparator;
    __atomic_store_n(&ring->end, newEnd, __ATOMIC_RELEASE);
}

// The copy may race with a writer's memcpy on another thread; the reserved mark says which of its
// bytes that writer may have changed, and those are dropped instead of trusted.
LogTailText copyFromRing(const LogTailRing *ring, char *copy) {
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        size_t start = 0;
        size_t copied = 0;
        if (copyOnce(ring, copy, &start, &copied)) {
            return {copy + start, joinLines(copy + start, copied - start)};
        }
    }
    return {copy, 0};
}

void LogTail_Append(const char *line, int32_t length) {
    if (kKeepTail) {
        appendToRing(&tail, line, length >= 0 ? static_cast<size_t>(length) : strlen(line));
    }
}

void LogTail_MirrorToDebugger(const char *line) {
    if (IsDebuggerPresent()) {
        OutputDebugStringA(line);
    }
}

LogTailText LogTail_Snapshot(void) { return copyFromRing(&tail, snapshotText); }
