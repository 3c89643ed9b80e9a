// The format engine's sink and the delivery of its batches: staged bytes first, then the pieces
// that waited, growing a growable sink first and cutting at a fixed sink's end.
#include "lib/string/format_internal.h"

#include <cstdlib>

namespace {

// Copies the whole batch when it fits, which is the usual case; false when it does not.
inline bool deliverWhole(FormatSink *sink, const PendingPieces *pending) {
    if (sink->length + static_cast<size_t>(pending->total) >= sink->capacity) {
        return false;
    }
    // A local cursor: stores through char pointers would make the compiler reload the sink.
    char *target = sink->buffer + sink->length;
    for (const PendingPiece *piece = pending->pieces; piece != pending->pieces + pending->count;
         piece++) {
        copyBytes(target, piece->bytes, piece->size);
        target += piece->size;
    }
    sink->length += static_cast<size_t>(pending->total);
    return true;
}

// A growable sink grows by whole multiples of its capacity.
bool grow(FormatSink *sink, size_t needed) {
    if (needed <= sink->capacity) {
        return true;
    }
    size_t capacity = (needed + sink->capacity - 1) / sink->capacity * sink->capacity;
    char *grown = static_cast<char *>(realloc(sink->buffer, capacity));
    if (grown == nullptr) {
        return false;
    }
    sink->buffer = grown;
    sink->capacity = capacity;
    return true;
}

}  // namespace

int FormatSink_Flush(FormatSink *sink, PendingPieces *pending) {
    if (sink->growable && !grow(sink, sink->length + static_cast<size_t>(pending->total) + 1)) {
        sink->failed = true;
        return 1;
    }
    if (deliverWhole(sink, pending)) {
        return 0;
    }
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

bool FormatSink_Reserve(FormatSink *sink, size_t needed) {
    if (!grow(sink, needed)) {
        sink->failed = true;
    }
    return !sink->failed;
}

size_t FormatSink_InitialCapacity(const char *format) {
    size_t length = strlen(format);
    return length == 0 ? 1 : (length + 1 + 63) / 64 * 64;
}

void PendingPieces_DeliverWaiting(PendingPieces *pending, FormatSink *sink) {
    if (!sink->failed) {
        sink->length += static_cast<size_t>(pending->staged);
        if (pending->total != 0 && !deliverWhole(sink, pending)) {
            FormatSink_Flush(sink, pending);
        }
    }
    pending->count = 0;
    pending->total = 0;
    pending->staged = 0;
    pending->stagedCount = 0;
}
