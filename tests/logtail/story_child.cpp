// A driver in miniature for the log tail's tests; its first argument names what it does:
//   panic       logs driver lines over two starts of the library, with no log file, then panics
//   panic-file  logs driver lines into a log file, then panics
//   panic-early panics before the library was ever started
//   mirror      loads plixglhelper64.dll and logs the driver lines into a file through its exports
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "glhelper/plixglhelper.h"
#include "lib/umlib/log.h"
#include "tests/logtail/story.h"

namespace {

void LogDriverLines(void (*log)(const char *format, ...), int first, int last) {
    for (int n = first; n <= last; ++n) {
        log("%s", story::DriverMessage(n).c_str());
    }
}

LogSettings FileSettings(void) {
    LogSettings settings = {};
    settings.openLogFile = 1;
    return settings;
}

// A panic after a restart still shows the lines of the earlier start.
int PanicWithoutFile(void) {
    LogWriter_Start("_glhelper", 3);
    LogDriverLines(LogWriter_Printf, 1, 3);
    LogWriter_Stop();
    LogWriter_Start("_glhelper", 3);
    LogDriverLines(LogWriter_Printf, 4, story::kDriverLines);
    Panic(story::kPanicFormat, story::kPanicNumber);
}

int PanicWithFile(void) {
    LogWriter_Start("_glhelper", 3);
    LogSettings settings = FileSettings();
    LogSettings_Apply(&settings);
    LogDriverLines(LogWriter_Printf, 1, story::kDriverLines);
    Panic(story::kPanicFormat, story::kPanicNumber);
}

int PanicBeforeStart(void) { Panic(story::kPanicFormat, story::kPanicNumber); }

int MirrorThroughExports(void) {
    HMODULE product = LoadLibraryW(L"plixglhelper64.dll");
    if (product == nullptr) {
        fprintf(stderr, "cannot load plixglhelper64.dll: %lu\n", GetLastError());
        return 3;
    }
    auto init = reinterpret_cast<PFN_PLIXGLHelperInit>(GetProcAddress(product, "PLIXGLHelperInit"));
    auto setLogLevels = reinterpret_cast<PFN_PLIXGLHelperSetLogLevels>(
        GetProcAddress(product, "PLIXGLHelperSetLogLevels"));
    auto log = reinterpret_cast<PFN_PLIXGLHelperLog>(GetProcAddress(product, "PLIXGLHelperLog"));
    auto cleanup =
        reinterpret_cast<PFN_PLIXGLHelperCleanup>(GetProcAddress(product, "PLIXGLHelperCleanup"));
    init();
    LogSettings settings = FileSettings();
    setLogLevels(&settings);
    LogDriverLines(log, 1, story::kDriverLines);
    cleanup();
    return 0;
}

struct Scenario {
    const char *name;
    int (*run)(void);
};

constexpr Scenario kScenarios[] = {
    {"panic", PanicWithoutFile},
    {"panic-file", PanicWithFile},
    {"panic-early", PanicBeforeStart},
    {"mirror", MirrorThroughExports},
};

}  // namespace

int main(int argc, char **argv) {
    for (const Scenario &scenario : kScenarios) {
        if (argc == 2 && strcmp(argv[1], scenario.name) == 0) {
            return scenario.run();
        }
    }
    fprintf(stderr, "usage: story_child panic|panic-file|panic-early|mirror\n");
    return 2;
}
