// The product as a driver uses it: loaded by name, its exports resolved by ordinal. The one loader
// of the suites, their child programs, the benchmarks and the demo.
#pragma once

#include <windows.h>

#include "glhelper/plixglhelper.h"
#include "lib/umlib/version.h"

inline constexpr const char *kProductDll = PLIX_PRODUCT_NAME ".dll";
// The build whose files rotate every 2^16 characters.
inline constexpr const char *kStressProductDll = PLIX_PRODUCT_NAME "_stress.dll";

struct ProductExports {
    HMODULE module;
    PFN_PLIXGLHelperCleanup cleanup;
    PFN_PLIXGLHelperDevLog devLog;
    PFN_PLIXGLHelperGetDevCapMaxCount getDevCapMaxCount;
    PFN_PLIXGLHelperInit init;
    PFN_PLIXGLHelperLog log;
    PFN_PLIXGLHelperRLog rLog;
    PFN_PLIXGLHelperSetLogLevels setLogLevels;
};

// The DLL loaded by name (from the program's folder first) with its seven exports. A DLL that does
// not load or lacks an ordinal ends the process with exit code 3 and a line on standard error.
ProductExports loadProduct(const char *dllName = kProductDll);

// The exports of the product that another module's import has already loaded; exit code 3 when it
// is not loaded.
ProductExports loadedProduct();
