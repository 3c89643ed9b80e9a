if(WIN32)
  plix_add_bench(bench_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_log.cpp LIBS plix_umlib plix_hostsim)
  add_dependencies(bench_log plixglhelper64 plixglhelper64_notail)

  # The product without the log tail, loaded beside it so that one run shows what the tail costs.
  # Its own tail object comes first, so plix_umlib's is not pulled in beside it.
  set(glhelperDir ${PROJECT_SOURCE_DIR}/glhelper)
  add_library(plixglhelper64_notail SHARED ${glhelperDir}/glhelper.cpp ${glhelperDir}/glhelper.def
              ${glhelperDir}/version.rc ${PROJECT_SOURCE_DIR}/lib/umlib/logtail.cpp)
  set_target_properties(plixglhelper64_notail PROPERTIES PREFIX "")
  target_compile_definitions(plixglhelper64_notail PRIVATE PLIX_LOG_TAIL_OFF)
  target_include_directories(plixglhelper64_notail PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(plixglhelper64_notail PRIVATE plix_umlib)
  plix_give_pdb(plixglhelper64_notail)
endif()
