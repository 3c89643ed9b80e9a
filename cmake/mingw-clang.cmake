# clang 14 + lld 14 for x86_64-w64-mingw32 (or the PLIX_ARCH that mingw-clang-i686.cmake sets), on
# the MinGW-w64 headers and import libraries, with GCC's MinGW libstdc++ and libgcc linked
# statically.
if(NOT PLIX_ARCH)
  set(PLIX_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PLIX_ARCH})

set(PLIX_TRIPLE ${PLIX_ARCH}-w64-mingw32)
execute_process(COMMAND ${PLIX_TRIPLE}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE PLIX_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(PLIX_GCC_DIR "${PLIX_LIBGCC}" DIRECTORY)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_RC_COMPILER ${PLIX_TRIPLE}-windres)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_C_COMPILER_TARGET ${PLIX_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${PLIX_TRIPLE})

set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${PLIX_GCC_DIR}/include/c++ -isystem ${PLIX_GCC_DIR}/include/c++/${PLIX_TRIPLE}")
set(PLIX_LINK_FLAGS "-Wno-unused-command-line-argument -fuse-ld=lld -L${PLIX_GCC_DIR} -static-libstdc++ -static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PLIX_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${PLIX_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${PLIX_LINK_FLAGS}")
# The C++ runtime and winpthread go in statically; only system DLLs stay imported.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lstdc++ -lwinpthread -Wl,-Bdynamic")

set(CMAKE_FIND_ROOT_PATH /usr/${PLIX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
