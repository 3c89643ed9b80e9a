# The Microsoft-ABI consumer toolchain of msvc-clang.cmake for x86 (i686-pc-windows-msvc).
set(PLIX_MSVC_ARCH i686)
set(PLIX_MSVC_PROCESSOR X86)
# lld-link asks for safe exception handler tables on x86, which MinGW's kernel32 objects lack.
set(PLIX_MSVC_LINK_FLAGS ",/safeseh:no")
include(${CMAKE_CURRENT_LIST_DIR}/msvc-clang.cmake)
