// The fatal path as a driver meets it: logging to a file, then a panic. The process ends here with
// exit code 1, leaving the panic text on standard output, the backtrace in the log and a minidump.
#include "glhelper/glhelper_log.h"
#include "lib/umlib/log.h"

namespace {

[[gnu::noinline]] void uploadTexture(int width, int height) {
    if (width * height > 4096 * 4096) {
        Panic("UploadTexture: %dx%d exceeds the device limit\n", width, height);
    }
}

}  // namespace

int main() {
    LogWriter_Start(kGlHelperLogName, kGlHelperComponent);
    LogSettings settings = {};
    settings.openLogFile = 1;
    LogSettings_Apply(&settings);
    LogWriter_Printf("demo_panic: context 1 created, %d render threads\n", 4);
    LogWriter_Printf("demo_panic: frame %d presented\n", 120);
    LogWriter_Printf("demo_panic: uploading a texture\n");
    uploadTexture(8192, 8192);
    return 0;
}
