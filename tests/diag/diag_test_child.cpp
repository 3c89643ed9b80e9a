// A driver process in miniature for the diagnostics tests: it starts logging into a file,
// optionally loads plixglhelper64.dll, and then panics or prints frames as its scenario says.
// Arguments after the scenario: "dll" loads the product and reports on standard error what the
// check of the dump needs (its thread, where CoreDump_CoreDump is); a number becomes the log file's
// stamp, so that the caller knows which file in C:\plixum_log is this child's.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/diag/backtrace.h"
#include "lib/diag/coredump.h"
#include "lib/umlib/log.h"
#include "tests/support/logstart.h"
#include "tests/support/product.h"
#include "tests/support/test_child.h"

namespace {

// Loads the product when asked, starts logging into the file and, with the product, reports what
// the check of the dump needs. Returns the product, or no module without it.
ProductExports startDriver(const TestChildArgs &args) {
    bool withProduct = false;
    uint32_t stamp = 0;
    for (int i = 0; i < args.count; i++) {
        bool isDll = strcmp(args.at(i), "dll") == 0;
        withProduct = withProduct || isDll;
        stamp = isDll ? stamp : static_cast<uint32_t>(strtoul(args.at(i), nullptr, 10));
    }
    ProductExports product = withProduct ? loadProduct() : ProductExports{};
    startWriterWithoutHost();
    if (stamp != 0) {
        logWriterState.startStamp = stamp;
    }
    LogSettingsBuilder().file().apply();
    if (withProduct) {
        fprintf(stderr, "thread %lu\ncoredump %p\n", GetCurrentThreadId(),
                reinterpret_cast<void *>(&CoreDump_CoreDump));
        fflush(stderr);
    }
    return product;
}

int panicOnce(const TestChildArgs &args) {
    startDriver(args);
    Panic("diag child %d\n", 7);
}

// The same text from another function: a crash signature must tell the two sites apart.
__attribute__((noinline)) int panicAtAnotherSite(const TestChildArgs &args) {
    startDriver(args);
    Panic("diag child %d\n", 8);
}

int printProductFrame(const TestChildArgs &args) {
    ProductExports product = startDriver(args);
    if (product.module == nullptr) {
        fprintf(stderr, "product-frame needs the dll argument\n");
        return 2;
    }
    uint64_t frame = reinterpret_cast<uint64_t>(product.getDevCapMaxCount);
    UMDebugPrintFrames(&frame, 1);
    LogWriter_Stop();
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"panic", panicOnce},
    {"panic-other-site", panicAtAnotherSite},
    {"product-frame", printProductFrame},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
