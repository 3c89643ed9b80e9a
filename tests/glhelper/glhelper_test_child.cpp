// A driver in miniature for the fatal path of the DLL itself: it loads plixglhelper64.dll by name,
// resolves the exports by ordinal and reaches a panic through them as its scenario names. The
// DLL's own heap imports go through a failing allocator, so that one allocation inside the DLL
// can be made to fail. A scenario that ends without a panic prints "completed" and exits 0.
//
//   second-init-oom <n>  Init, a file, a driver line, then a second Init whose nth allocation fails
//   story-without-file   Init, three driver lines and no file, then a second Init that gets no
//   memory
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "glhelper/plixglhelper.h"
#include "tests/support/import_hook.h"
#include "tests/support/logsettings.h"
#include "tests/support/product.h"
#include "tests/support/test_child.h"

namespace {

void startWithAFile(const ProductExports &dll) {
    dll.init();
    dll.setLogLevels(LogSettingsBuilder().file().record());
}

// The DLL loaded, with its heap imports on the failing allocator.
ProductExports loadWithFailingHeap() {
    ProductExports dll = loadProduct();
    FailingHeap_Install(dll.module);
    return dll;
}

int secondInitOutOfMemory(const TestChildArgs &args) {
    ProductExports dll = loadWithFailingHeap();
    startWithAFile(dll);
    dll.log("driver line before the second start\n");
    FailingHeap_FailAfter(atol(args.at(0)));
    dll.init();
    FailingHeap_FailAfter(0);
    dll.cleanup();
    printf("completed\n");
    return 0;
}

int storyWithoutFile(const TestChildArgs &) {
    ProductExports dll = loadWithFailingHeap();
    dll.init();
    for (int line = 1; line <= 3; ++line) {
        dll.log("driver line %d of 3\n", line);
    }
    FailingHeap_FailAfter(1);
    dll.init();
    printf("completed\n");
    return 0;
}

const TestChildScenario kScenarios[] = {
    {"second-init-oom", secondInitOutOfMemory},
    {"story-without-file", storyWithoutFile},
};

}  // namespace

int main(int argc, char **argv) { return TestChild_Run(kScenarios, argc, argv); }
