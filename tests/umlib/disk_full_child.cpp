// Logs into C:\plixum_log while the disk under it is full (the test mounts a tiny file system
// there) and checks from inside the library what the writer promises for a failing disk: the
// file is dropped, forwarding goes on, and a later settings record never empties that file.
#include <windows.h>

#include <stdio.h>

#include "lib/umlib/log.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"

namespace {

constexpr int kMostLines = 100000;

int Fail(const char *what) {
    printf("FAIL: %s\n", what);
    return 1;
}

long long FileSize(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void OpenLogFile(void) {
    LogSettings settings = {};
    settings.openLogFile = 1;
    LogSettings_Apply(&settings);
}

}  // namespace

int main() {
    HostSimPort_Install();
    HostSim_Reset();
    HostSim_OfferBlockTransfers(true, true);
    LogWriter_Start("_glhelper", 3);
    OpenLogFile();
    if (logWriterState.logFile == nullptr) {
        return Fail("no file opened on the empty file system");
    }
    char firstPath[sizeof logWriterState.logPath];
    memcpy(firstPath, logWriterState.logPath, sizeof firstPath);
    int lines = 0;
    while (logWriterState.logFile != nullptr && lines < kMostLines) {
        LogWriter_Printf("filling the disk, line %d of text that takes some room\n", lines++);
    }
    if (logWriterState.logFile != nullptr) {
        return Fail("the file was never dropped");
    }
    long long keptSize = FileSize(firstPath);
    for (int i = 0; i < 10; ++i) {
        LogWriter_Printf("after the drop %d\n", i);
    }
    OpenLogFile();  // the disk is still full: whatever it opens, the first file must stay whole
    LogWriter_Printf("after a new record\n");
    LogWriter_Stop();

    size_t commands = HostSim_Commands().size();
    printf("lines %d, dropped file %s of %lld bytes, host commands %zu\n", lines, firstPath,
           keptSize, commands);
    if (commands != static_cast<size_t>(lines) + 11) {
        return Fail("the host did not receive every line");
    }
    if (keptSize <= 0 || FileSize(firstPath) != keptSize) {
        return Fail("the dropped file was emptied or changed");
    }
    printf("PASS\n");
    return 0;
}
