# The format engine against the host's vsnprintf, stb_sprintf and {fmt} (host only).
if(PLIX_HOST AND benchmark_FOUND)
  find_package(fmt REQUIRED)
  plix_add_bench(bench_format
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_format.cpp
                         ${PROJECT_SOURCE_DIR}/tests/string/test_panic.cpp
                 LIBS plix_string_nosan benchmark::benchmark fmt::fmt)
endif()
