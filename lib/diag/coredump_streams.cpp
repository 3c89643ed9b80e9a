// The story a dump tells beyond stacks and memory: why the process ended (the comment stream, which
// a debugger shows the moment the dump is opened), the lines logged before it (the log stream) and
// the frames of the panicking thread's backtrace (the backtrace stream).
#include <stddef.h>
#include <string.h>

#include "glhelper/plixglhelper.h"
#include "lib/diag/coredump.h"
#include "lib/diag/coredump_internal.h"
#include "lib/umlib/log.h"
#include "lib/umlib/logtail.h"

namespace {

// A panic text of up to 4095 characters, the banner and the NUL.
constexpr size_t kCommentSize = 4096 + 256;

// The streams' state: zero at load.
struct DumpStreams {
    // Set by the first panic before its dump; empty until then, so a dump without a panic has none.
    char comment[kCommentSize];
    // Filled by fillUserStreams just before the dump is written, read by the dump writer.
    PlixGlHelperDumpBacktrace backtrace;
    MINIDUMP_USER_STREAM streams[3];
    MINIDUMP_USER_STREAM_INFORMATION information;  // likewise; points at streams
};

DumpStreams dumpStreams;

// The calling thread's last backtrace, kept by CoreDump_KeepFrames and read by fillUserStreams
// on the same thread: the dump takes the panicking thread's own frames, whatever other threads
// print at the same moment. Zero at thread start.
struct ThreadFrames {
    uint32_t count;
    uint64_t frames[PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES];
};

thread_local ThreadFrames threadFrames;

// The backtrace stream's bytes: the header and the frames kept, not the unused slots.
ULONG backtraceStreamSize(uint32_t count) {
    return static_cast<ULONG>(offsetof(PlixGlHelperDumpBacktrace, frames) +
                              count * sizeof(uint64_t));
}

// UMDebugBacktrace's capture starts inside itself, and Panic calls it directly.
uint32_t libraryFrames(uint32_t count) {
    constexpr uint32_t kBacktraceAndPanic = 2;
    return count < kBacktraceAndPanic ? count : kBacktraceAndPanic;
}

}  // namespace

void CoreDump_KeepFrames(const uint64_t *frames, uint32_t count) {
    uint32_t kept = count < PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES
                        ? count
                        : PLIXGLHELPER_DUMP_BACKTRACE_MAX_FRAMES;
    memcpy(threadFrames.frames, frames, kept * sizeof(uint64_t));
    threadFrames.count = kept;
}

void CoreDump_SetComment(const char *panicText, const char *banner) {
    Crt_Format(dumpStreams.comment, sizeof dumpStreams.comment, "%s%s", panicText, banner);
}

MINIDUMP_USER_STREAM_INFORMATION *fillUserStreams(void) {
    LogTailText tail = LogTail_Snapshot();
    char *comment = dumpStreams.comment;
    MINIDUMP_USER_STREAM *streams = dumpStreams.streams;
    ULONG count = 0;
    if (comment[0] != '\0') {
        streams[count++] = {CommentStreamA, static_cast<ULONG>(strlen(comment) + 1), comment};
    }
    streams[count++] = {PLIXGLHELPER_DUMP_LOG_STREAM, static_cast<ULONG>(tail.length),
                        const_cast<char *>(tail.text)};
    if (threadFrames.count != 0) {
        PlixGlHelperDumpBacktrace *backtrace = &dumpStreams.backtrace;
        *backtrace = {PLIXGLHELPER_DUMP_BACKTRACE_VERSION,
                      GetCurrentThreadId(),
                      threadFrames.count,
                      libraryFrames(threadFrames.count),
                      {}};
        memcpy(backtrace->frames, threadFrames.frames, threadFrames.count * sizeof(uint64_t));
        streams[count++] = {PLIXGLHELPER_DUMP_BACKTRACE_STREAM,
                            backtraceStreamSize(threadFrames.count), backtrace};
    }
    dumpStreams.information = {count, streams};
    return &dumpStreams.information;
}
