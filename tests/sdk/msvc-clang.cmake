# A Microsoft-ABI toolchain with no vendor SDK, for the CMake consumer: clang for
# x86_64-pc-windows-msvc (or the PLIX_MSVC_ARCH that msvc-clang-i686.cmake sets) linking with
# lld-link, no C runtime (the consumer's own entry point), and kernel32 from the MinGW import
# libraries of the same architecture, which lld-link takes.
if(NOT PLIX_MSVC_ARCH)
  set(PLIX_MSVC_ARCH x86_64)
  set(PLIX_MSVC_PROCESSOR AMD64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PLIX_MSVC_PROCESSOR})
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${PLIX_MSVC_ARCH}-pc-windows-msvc)
# With no C runtime to link against, CMake's compiler checks make static libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT -DCONSUMER_WITHOUT_CRT)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib,/entry:consumerStart${PLIX_MSVC_LINK_FLAGS}")
set(CMAKE_C_STANDARD_LIBRARIES /usr/${PLIX_MSVC_ARCH}-w64-mingw32/lib/libkernel32.a)
