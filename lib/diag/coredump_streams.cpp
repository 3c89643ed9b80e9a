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

// Set by the first panic before its dump; empty until then, so a dump without a panic has none.
char comment[kCommentSize];
// Filled by CoreDump_UserStreams just before the dump is written, read by the dump writer.
MINIDUMP_USER_STREAM streams[2];
MINIDUMP_USER_STREAM_INFORMATION streamInformation = {0, streams};

}  // namespace

void CoreDump_SetComment(const char *panicText, const char *banner) {
    Crt_Format(comment, sizeof comment, "%s%s", panicText, banner);
}

MINIDUMP_USER_STREAM_INFORMATION *CoreDump_UserStreams(void) {
    LogTailText tail = LogTail_Snapshot();
    ULONG count = 0;
    if (comment[0] != '\0') {
        streams[count++] = {CommentStreamA, static_cast<ULONG>(strlen(comment) + 1), comment};
    }
    streams[count++] = {PLIXGLHELPER_DUMP_LOG_STREAM, static_cast<ULONG>(tail.length),
                        const_cast<char *>(tail.text)};
    streamInformation.UserStreamCount = count;
    return &streamInformation;
}
