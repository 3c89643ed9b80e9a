if(WIN32)
  plix_add_bench(bench_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_log.cpp LIBS plix_umlib plix_hostsim)
  add_dependencies(bench_log plixglhelper64)
endif()
