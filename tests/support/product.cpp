#include "tests/support/product.h"

#include <stdio.h>

namespace {

[[noreturn]] void fail(const char *what, const char *dllName, unsigned long detail) {
    fprintf(stderr, "%s %s: %lu\n", what, dllName, detail);
    fflush(stderr);
    ExitProcess(3);
}

template <typename Function>
void resolve(HMODULE module, const char *dllName, WORD ordinal, Function *function) {
    *function = reinterpret_cast<Function>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
    if (*function == nullptr) {
        fail("no export with this ordinal in", dllName, ordinal);
    }
}

// The ordinals of the module definition file.
ProductExports exportsOf(HMODULE module, const char *dllName) {
    ProductExports exports = {};
    exports.module = module;
    resolve(module, dllName, 1, &exports.cleanup);
    resolve(module, dllName, 2, &exports.devLog);
    resolve(module, dllName, 3, &exports.getDevCapMaxCount);
    resolve(module, dllName, 4, &exports.init);
    resolve(module, dllName, 5, &exports.log);
    resolve(module, dllName, 6, &exports.rLog);
    resolve(module, dllName, 7, &exports.setLogLevels);
    return exports;
}

}  // namespace

ProductExports loadProduct(const char *dllName) {
    HMODULE module = LoadLibraryA(dllName);
    if (module == nullptr) {
        fail("cannot load", dllName, GetLastError());
    }
    return exportsOf(module, dllName);
}

ProductExports loadedProduct() {
    HMODULE module = GetModuleHandleA(kProductDll);
    if (module == nullptr) {
        fail("not loaded:", kProductDll, GetLastError());
    }
    return exportsOf(module, kProductDll);
}
