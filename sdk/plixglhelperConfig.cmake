# The imported target plixglhelper::plixglhelper for the consumer's architecture: plixglhelper64.dll
# for an x64 build, plixglhelper32.dll for an x86 one (by CMAKE_SIZEOF_VOID_P), the header folder,
# and the import library that the consumer's linker takes: the MinGW one for a MinGW toolchain, the
# Microsoft one for link.exe, lld-link and clang-cl. Any other architecture is refused here, at
# configure time. The version check is plixglhelperConfigVersion.cmake's.
if(NOT WIN32)
  set(plixglhelper_FOUND FALSE)
  set(plixglhelper_NOT_FOUND_MESSAGE "plixglhelper is a Windows DLL; this build is not for Windows")
  return()
endif()

# A function, so that none of its variables lands in the consumer's scope.
function(_plixglhelper_import)
  set(architecture "${CMAKE_C_COMPILER_ARCHITECTURE_ID}${CMAKE_CXX_COMPILER_ARCHITECTURE_ID}")
  if(NOT architecture)
    set(architecture "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(architecture MATCHES "ARM|arm|aarch64" OR
     NOT (CMAKE_SIZEOF_VOID_P EQUAL 8 OR CMAKE_SIZEOF_VOID_P EQUAL 4))
    set(plixglhelper_FOUND FALSE PARENT_SCOPE)
    set(plixglhelper_NOT_FOUND_MESSAGE
        "plixglhelper has DLLs for x64 and x86 only; this build is for ${architecture} with \
${CMAKE_SIZEOF_VOID_P}-byte pointers" PARENT_SCOPE)
    return()
  endif()
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  get_filename_component(prefix "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../.." ABSOLUTE)
  if(MINGW)
    set(importLibrary "${prefix}/lib/libplixglhelper${bits}.dll.a")
  else()
    set(importLibrary "${prefix}/lib/plixglhelper${bits}.lib")
  endif()
  add_library(plixglhelper::plixglhelper SHARED IMPORTED)
  set_target_properties(plixglhelper::plixglhelper PROPERTIES
    IMPORTED_LOCATION "${prefix}/bin/plixglhelper${bits}.dll"
    IMPORTED_IMPLIB "${importLibrary}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
endfunction()

if(NOT TARGET plixglhelper::plixglhelper)
  _plixglhelper_import()
endif()
