# The earlier 64-bit package: plixglhelper64::plixglhelper64 is the plixglhelper package's target
# under its old name (plixglhelper64ConfigVersion.cmake refuses a consumer that is not 64-bit).
include(${CMAKE_CURRENT_LIST_DIR}/../plixglhelper/plixglhelperConfig.cmake)
if(DEFINED plixglhelper_FOUND AND NOT plixglhelper_FOUND)
  set(plixglhelper64_FOUND FALSE)
  set(plixglhelper64_NOT_FOUND_MESSAGE "${plixglhelper_NOT_FOUND_MESSAGE}")
  return()
endif()
if(NOT TARGET plixglhelper64::plixglhelper64)
  add_library(plixglhelper64::plixglhelper64 ALIAS plixglhelper::plixglhelper)
endif()
