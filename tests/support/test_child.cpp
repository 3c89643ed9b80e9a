#include "tests/support/test_child.h"

#include <stdio.h>
#include <string.h>
#include "lib/umlib/version.h"

namespace {

int printUsage(const char *program, const TestChildScenario *scenarios, size_t count) {
    fprintf(stderr, "usage: %s <scenario> [arguments]; scenarios:", program);
    for (size_t i = 0; i < count; ++i) {
        fprintf(stderr, " %s", scenarios[i].name);
    }
    fprintf(stderr, "\n");
    return 2;
}

FARPROC exportAt(HMODULE module, WORD ordinal) {
    FARPROC function = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    if (function == nullptr) {
        fprintf(stderr, "no export with ordinal %u\n", ordinal);
        ExitProcess(3);
    }
    return function;
}

}  // namespace

ProductExports TestChild_Exports(HMODULE product) {
    return {product, reinterpret_cast<PFN_PLIXGLHelperCleanup>(exportAt(product, 1)),
            reinterpret_cast<PFN_PLIXGLHelperInit>(exportAt(product, 4)),
            reinterpret_cast<PFN_PLIXGLHelperLog>(exportAt(product, 5)),
            reinterpret_cast<PFN_PLIXGLHelperSetLogLevels>(exportAt(product, 7))};
}

HMODULE TestChild_LoadProduct() {
    HMODULE product = LoadLibraryA(PLIX_PRODUCT_NAME ".dll");
    if (product == nullptr) {
        fprintf(stderr, "cannot load %s.dll: %lu\n", PLIX_PRODUCT_NAME, GetLastError());
        ExitProcess(3);
    }
    return product;
}

HMODULE TestChild_LoadedProduct() {
    HMODULE product = GetModuleHandleA(PLIX_PRODUCT_NAME ".dll");
    if (product == nullptr) {
        fprintf(stderr, "%s.dll is not loaded\n", PLIX_PRODUCT_NAME);
        ExitProcess(3);
    }
    return product;
}

int TestChild_Run(const TestChildScenario *scenarios, size_t count, int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "test child";
    if (argc < 2) {
        return printUsage(program, scenarios, count);
    }
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(argv[1], scenarios[i].name) == 0) {
            return scenarios[i].run(TestChildArgs{argc - 2, argv + 2});
        }
    }
    return printUsage(program, scenarios, count);
}
