# The Microsoft-ABI consumer toolchain of msvc-clang.cmake for an architecture the SDK has no DLL
# for (aarch64-pc-windows-msvc): the package must refuse it at configure time.
set(PLIX_MSVC_ARCH aarch64)
set(PLIX_MSVC_PROCESSOR ARM64)
include(${CMAKE_CURRENT_LIST_DIR}/msvc-clang.cmake)
