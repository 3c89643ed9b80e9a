// The ring behind the log tail, on storage of any size, so that tests can wrap a small one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/umlib/logtail.h"

// Positions count every byte ever appended; byte p lives at text[p % capacity]. A writer (one at a
// time: the log lock serialises them) moves reserved, then the bytes, then end; a reader on another
// thread can tell from reserved which bytes of its copy a writer may have overwritten meanwhile.
struct LogTailRing {
    char *text;         // capacity bytes of storage, owned by whoever made the ring
    size_t capacity;    // fixed when the ring is made; more than one
    uint64_t begin;     // position of the oldest kept byte, always where a line starts
    uint64_t end;       // position after the newest byte; published after its bytes
    uint64_t reserved;  // end of the line being written; published before its bytes
};

// Called with the log lock held (for the process's ring). A line longer than the whole ring keeps
// only its last capacity - 1 bytes.
void appendToRing(LogTailRing *ring, const char *line, size_t length);

// Copies the kept whole lines into copy (capacity bytes) and returns where they start in it.
LogTailText copyFromRing(const LogTailRing *ring, char *copy);
