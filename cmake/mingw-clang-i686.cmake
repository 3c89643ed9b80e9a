# The 32-bit sibling for WoW64 processes: the same toolchain for i686-w64-mingw32.
set(PLIX_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
