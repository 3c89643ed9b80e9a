if(PLIX_HOST)
  plix_add_bench(bench_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rpc.cpp LIBS plix_rpc_nosan)
  target_link_options(bench_rpc PRIVATE -Wl,--wrap=malloc -Wl,--wrap=realloc)
endif()
