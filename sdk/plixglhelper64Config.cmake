# The imported target plixglhelper64::plixglhelper64: the DLL, the header folder, and the import
# library that the consumer's linker takes: the MinGW one for a MinGW toolchain, the Microsoft one
# for link.exe, lld-link and clang-cl. The version check is plixglhelper64ConfigVersion.cmake's.
if(NOT WIN32)
  set(plixglhelper64_FOUND FALSE)
  set(plixglhelper64_NOT_FOUND_MESSAGE
      "plixglhelper64 is a Windows DLL; this build is not for Windows")
  return()
endif()

# A function, so that none of its variables lands in the consumer's scope.
function(_plixglhelper64_import)
  get_filename_component(prefix "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../.." ABSOLUTE)
  if(MINGW)
    set(importLibrary "${prefix}/lib/libplixglhelper64.dll.a")
  else()
    set(importLibrary "${prefix}/lib/plixglhelper64.lib")
  endif()
  add_library(plixglhelper64::plixglhelper64 SHARED IMPORTED)
  set_target_properties(plixglhelper64::plixglhelper64 PROPERTIES
    IMPORTED_LOCATION "${prefix}/bin/plixglhelper64.dll"
    IMPORTED_IMPLIB "${importLibrary}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
endfunction()

if(NOT TARGET plixglhelper64::plixglhelper64)
  _plixglhelper64_import()
endif()
