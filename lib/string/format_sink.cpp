// The format engine's sink and its batches: pieces are queued as pointer and length and copied into
// the sink only when the batch is delivered, growing a growable sink first.
#include "lib/string/format_internal.h"

#include <cstdlib>

namespace {

// Most pieces are a few bytes: two overlapping word moves beat a call of memcpy.
inline void copyBytes(char *target, const char *source, size_t size) {
    if (size >= 8 && size <= 16) {
        memcpy(target, source, 8);
        memcpy(target + size - 8, source + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        memcpy(target, source, 4);
        memcpy(target + size - 4, source + size - 4, 4);
    } else if (size >= 2 && size < 4) {
        memcpy(target, source, 2);
        memcpy(target + size - 2, source + size - 2, 2);
    } else if (size == 1) {
        target[0] = source[0];
    } else if (size > 16) {
        memcpy(target, source, size);
    }
}

// Copies the whole batch when it fits, which is the usual case; false when it does not.
inline bool deliverWhole(FormatSink *sink, const PendingPieces *pending) {
    if (sink->length + (size_t)pending->total >= sink->capacity)
        return false;
    // A local cursor: stores through char pointers would make the compiler reload the sink.
    char *target = sink->buffer + sink->length;
    for (const PendingPiece *piece = pending->pieces; piece != pending->pieces + pending->count;
         piece++) {
        copyBytes(target, piece->bytes, piece->size);
        target += piece->size;
    }
    sink->length += (size_t)pending->total;
    return true;
}

bool isSaturated(const FormatSink *sink) {
    return !sink->growable && sink->length + 1 >= sink->capacity;
}

// A growable sink grows by whole multiples of its capacity.
bool grow(FormatSink *sink, size_t needed) {
    if (needed <= sink->capacity)
        return true;
    size_t capacity = (needed + sink->capacity - 1) / sink->capacity * sink->capacity;
    char *grown = (char *)realloc(sink->buffer, capacity);
    if (grown == nullptr)
        return false;
    sink->buffer = grown;
    sink->capacity = capacity;
    return true;
}

}  // namespace

int FormatSink_Flush(FormatSink *sink, PendingPieces *pending) {
    if (sink->growable && !grow(sink, sink->length + (size_t)pending->total + 1)) {
        sink->failed = true;
        return 1;
    }
    if (deliverWhole(sink, pending))
        return 0;
    size_t room = sink->capacity == 0 ? 0 : sink->capacity - 1 - sink->length;
    for (int32_t index = 0; index < pending->count && room != 0; index++) {
        const PendingPiece &piece = pending->pieces[index];
        size_t size = piece.size < room ? piece.size : room;
        copyBytes(sink->buffer + sink->length, piece.bytes, size);
        sink->length += size;
        room -= size;
    }
    return 0;
}

size_t FormatSink_InitialCapacity(const char *format) {
    size_t length = strlen(format);
    return length == 0 ? 1 : (length + 1 + 63) / 64 * 64;
}

void PendingPieces_Deliver(PendingPieces *pending, FormatSink *sink) {
    if (pending->total != 0 && !sink->failed && !deliverWhole(sink, pending))
        FormatSink_Flush(sink, pending);
    pending->count = 0;
    pending->total = 0;
}

// Pads go in pieces of at most 16 bytes; into a full fixed buffer they would deliver nothing.
void PendingPieces_QueuePad(PendingPieces *pending, FormatSink *sink, const char *pad,
                            int64_t amount) {
    for (; amount > 0 && !isSaturated(sink); amount -= kPadPiece) {
        PendingPieces_Queue(pending, sink, pad, (size_t)(amount < kPadPiece ? amount : kPadPiece));
    }
}
