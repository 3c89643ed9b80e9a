// A driver in miniature for the log tail's tests; its first argument names what it does:
//   panic       logs driver lines over two starts of the library, with no log file, then panics
//   panic-file  logs driver lines into a log file, then panics
//   panic-early panics before the library was ever started
//   mirror      loads plixglhelper64.dll and logs the driver lines into a file through its exports
#include <windows.h>

#include <stdio.h>

#include "glhelper/plixglhelper.h"
#include "lib/umlib/log.h"
#include "tests/logtail/story.h"
#include "tests/support/logstart.h"
#include "tests/support/product.h"
#include "tests/support/test_child.h"

namespace {

void logDriverLines(void (*log)(const char *format, ...), int first, int last) {
    for (int n = first; n <= last; ++n) {
        log("%s", story::driverMessage(n).c_str());
    }
}

// A panic after a restart still shows the lines of the earlier start.
int panicWithoutFile(const TestChildArgs &) {
    startWriter();
    logDriverLines(LogWriter_Printf, 1, 3);
    LogWriter_Stop();
    startWriter();
    logDriverLines(LogWriter_Printf, 4, story::kDriverLines);
    Panic(story::kPanicFormat, story::kPanicNumber);
}

int panicWithFile(const TestChildArgs &) {
    startWriter();
    LogSettingsBuilder().file().apply();
    logDriverLines(LogWriter_Printf, 1, story::kDriverLines);
    Panic(story::kPanicFormat, story::kPanicNumber);
}

int panicBeforeStart(const TestChildArgs &) { Panic(story::kPanicFormat, story::kPanicNumber); }

int mirrorThroughExports(const TestChildArgs &) {
    ProductExports product = loadProduct();
    product.init();
    product.setLogLevels(LogSettingsBuilder().file().record());
    logDriverLines(product.log, 1, story::kDriverLines);
    product.cleanup();
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"panic", panicWithoutFile},
    {"panic-file", panicWithFile},
    {"panic-early", panicBeforeStart},
    {"mirror", mirrorThroughExports},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
