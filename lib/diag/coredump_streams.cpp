// The story a dump tells beyond stacks and memory: why the process ended (the comment stream, which
// a debugger shows the moment the dump is opened) and the lines logged before it (the log stream).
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
    // Filled by CoreDump_UserStreams just before the dump is written, read by the dump writer.
    MINIDUMP_USER_STREAM streams[2];
    MINIDUMP_USER_STREAM_INFORMATION information;  // likewise; points at streams
};

DumpStreams dumpStreams;

}  // namespace

void CoreDump_SetComment(const char *panicText, const char *banner) {
    Crt_Format(dumpStreams.comment, sizeof dumpStreams.comment, "%s%s", panicText, banner);
}

MINIDUMP_USER_STREAM_INFORMATION *CoreDump_UserStreams(void) {
    LogTailText tail = LogTail_Snapshot();
    char *comment = dumpStreams.comment;
    MINIDUMP_USER_STREAM *streams = dumpStreams.streams;
    ULONG count = 0;
    if (comment[0] != '\0') {
        streams[count++] = {CommentStreamA, static_cast<ULONG>(strlen(comment) + 1), comment};
    }
    streams[count++] = {PLIXGLHELPER_DUMP_LOG_STREAM, static_cast<ULONG>(tail.length),
                        const_cast<char *>(tail.text)};
    dumpStreams.information = {count, streams};
    return &dumpStreams.information;
}
