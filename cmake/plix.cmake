# Build conventions shared by every module, test, fuzzer and benchmark.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(WIN32)
  set(PLIX_HOST OFF)
  # The DLL's name carries its width: plixglhelper64.dll, or plixglhelper32.dll for WoW64 processes.
  math(EXPR PLIX_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
  set(PLIX_PRODUCT plixglhelper${PLIX_BITS})
  if(PLIX_BITS EQUAL 64)
    set(PLIX_WINDOWS32_BINARY_DIR ${PROJECT_SOURCE_DIR}/build/windows32 CACHE PATH
        "The 32-bit build, whose DLL the SDK carries and whose dumps the dump reader's tests read")
  endif()
else()
  set(PLIX_HOST ON)
endif()

# __FILE__ is recorded relative to the repository root. Sources include by the path from the root
# too, through the include folders of their libraries (plix_give_include_folders below).
add_compile_options(-Wall -Wextra -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(WIN32)
  # The driver's formats must meet the C runtime's own printf, never MinGW's replacement.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  add_compile_options(-g -gcodeview -fms-extensions)
  # Source paths in the PDBs relative to the repository: the compiler records them so (a relative
  # name is joined to the compilation directory, the build folder, which becomes "."), and the
  # linker keeps them relative (by default it would prefix its working directory).
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}/= -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)
  # Generated headers (the version and the product's name), which hold nothing of any module's
  # own, for every module, test and tool.
  include_directories(${PROJECT_BINARY_DIR}/generated)
  if(PLIX_BITS EQUAL 32)
    # x86 has no unwind tables: the stack capture and dbghelp walk the ebp chain.
    add_compile_options(-fno-omit-frame-pointer)
  endif()
  set(PLIX_SANITIZE_FLAGS "")
else()
  add_compile_options(-g)
  set(PLIX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                          -fno-omit-frame-pointer)
endif()

# Every Windows binary gets its own PDB: dbghelp under Wine 8 crashes in SymCleanup after a lookup
# in an lld-built module that has none.
function(plix_give_pdb target)
  if(WIN32)
    target_link_options(${target} PRIVATE -g -Wl,--pdb=$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb
                        -Wl,--Xlink=-pdbsourcepath:.)
  endif()
endfunction()

# For the binaries that ship: the CodeView record names the PDB by its file name alone, which a
# debugger or a symbol server then looks up, never the build machine's path.
function(plix_pdb_by_name target)
  target_link_options(${target} PRIVATE -Wl,--Xlink=-pdbaltpath:%_PDB%)
endfunction()

# plix_version_resource(target description): the binary's version resource, with the version,
# build, company and product of version.h and the binary's own names.
function(plix_version_resource target description)
  get_target_property(type ${target} TYPE)
  set(PLIX_RC_TYPE VFT_APP)
  set(PLIX_RC_FILE ${target}.exe)
  if(type STREQUAL SHARED_LIBRARY)
    set(PLIX_RC_TYPE VFT_DLL)
    set(PLIX_RC_FILE ${target}.dll)
  endif()
  set(PLIX_RC_NAME ${target})
  set(PLIX_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# For the binaries that ship: the PDB is their only debug format. lld keeps the DWARF of the MinGW
# runtime's objects when it writes a PDB, whatever --strip-debug says; objcopy takes it out.
function(plix_strip_dwarf target)
  find_program(PLIX_LLVM_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${PLIX_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE:${target}> VERBATIM)
endfunction()

function(plix_sanitize target)
  if(PLIX_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${PLIX_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${PLIX_SANITIZE_FLAGS})
  endif()
endfunction()

# plix_add_library(name SOURCES ... [LIBS ...] [DEFINITIONS ...])
# A static library. On the host it is built twice: `name` with sanitizers for tests and fuzzers,
# `name_nosan` without them for benchmarks. DEFINITIONS name a variant; its users see them too.
function(plix_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  plix_sanitize(${name})
  if(PLIX_HOST)
    # Coverage for the fuzzers that link it.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    add_library(${name}_nosan STATIC ${ARG_SOURCES})
    set(nosanLibs "")
    foreach(lib ${ARG_LIBS})
      if(TARGET ${lib}_nosan)
        list(APPEND nosanLibs ${lib}_nosan)
      else()
        list(APPEND nosanLibs ${lib})
      endif()
    endforeach()
    target_link_libraries(${name}_nosan PUBLIC ${nosanLibs})
    target_compile_definitions(${name}_nosan PUBLIC ${ARG_DEFINITIONS})
  endif()
endfunction()

# plix_add_headers(name folder): a header-only library, the headers of folder (from the root).
function(plix_add_headers name folder)
  add_library(${name} INTERFACE)
  plix_offer_headers(${name} INTERFACE ${folder})
endfunction()

# plix_add_core(name [DEFINITION ...]): a variant of the core library (the benchmarks add one).
# Lock, log writer, panic and diagnostics call each other in both directions by design, so they
# are one library. dbghelp.dll is loaded at run time.
function(plix_add_core name)
  set(coreSources lock/lock.cpp umlib/lifecycle.cpp umlib/log.cpp umlib/logline.cpp
                  umlib/logtail.cpp umlib/panic.cpp diag/backtrace.cpp diag/coredump.cpp
                  diag/coredump_streams.cpp diag/dumpfolder.cpp)
  list(TRANSFORM coreSources PREPEND ${PROJECT_SOURCE_DIR}/lib/)
  plix_add_library(${name} SOURCES ${coreSources}
                   LIBS plix_rpc plix_string plix_glhelper_header winmm advapi32
                   DEFINITIONS ${ARGN})
endfunction()

# plix_add_dll(name core): the DLL's front end on a variant of the core library.
function(plix_add_dll name core)
  set(dir ${PROJECT_SOURCE_DIR}/glhelper)
  add_library(${name} SHARED ${dir}/glhelper.cpp ${dir}/glhelper.def)
  plix_version_resource(${name} "OpenGL driver helper: logging and fatal-error diagnostics")
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${core})
  plix_give_pdb(${name})
  plix_pdb_by_name(${name})
endfunction()

# plix_add_gtest(name SOURCES ... [LIBS ...] [LABELS ...] [LOGDIR])
# A GoogleTest executable; CTest discovers its cases (through Wine for the Windows build).
# LOGDIR: the tests use C:\plixum_log or the dump directory and must not run beside each other.
function(plix_add_gtest name)
  cmake_parse_arguments(ARG "LOGDIR" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  plix_sanitize(${name})
  plix_give_pdb(${name})
  set(properties "")
  if(ARG_LOGDIR)
    list(APPEND properties RESOURCE_LOCK plixum_log)
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${properties})
endfunction()

# plix_add_executable(name SOURCES ... [LIBS ...]): a tool or test helper program.
function(plix_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  plix_sanitize(${name})
  plix_give_pdb(${name})
endfunction()

# plix_add_fuzzer(name SOURCES ... LIBS ... CORPUS dir SECONDS n)  (host only)
# Registers a bounded run with the committed seed corpus; new inputs go to a build-tree corpus.
function(plix_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT PLIX_HOST)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(workCorpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${workCorpus})
  add_test(NAME ${name}.bounded
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=4096
                   -print_final_stats=1 ${workCorpus} ${ARG_CORPUS})
  set_tests_properties(${name}.bounded PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# plix_add_bench(name SOURCES ... [LIBS ...]): a benchmark program, optimised, no sanitizers.
function(plix_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -O2)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  plix_give_pdb(${name})
endfunction()

# The targets defined in dir and below it.
function(plix_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    plix_collect_targets(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The library targets defined in dir and below it.
function(plix_collect_libraries dir out)
  plix_collect_targets(${dir} targets)
  set(libraries "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()

# plix_write_link_graph(file): one "library dependency" pair a line for every link between two
# libraries of the build, as the targets' link properties name them, and a "library library" pair
# for each library so that none is left out. tsort reads it (cmake/check-link-graph.sh).
function(plix_write_link_graph file)
  plix_collect_libraries(${PROJECT_SOURCE_DIR} libraries)
  set(pairs "")
  foreach(library ${libraries})
    string(APPEND pairs "${library} ${library}\n")
    get_target_property(direct ${library} LINK_LIBRARIES)
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    set(dependencies "")
    foreach(item ${direct} ${interface})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      string(REGEX REPLACE "::@.*$" "" item "${item}")
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      if(item IN_LIST libraries AND NOT item IN_LIST dependencies)
        list(APPEND dependencies ${item})
        string(APPEND pairs "${library} ${item}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${file} "${pairs}")
endfunction()

# Include folders. Sources include headers by their path from the repository root
# ("lib/string/format.h"), but no target has the root on its include path: it reaches a folder's
# headers through a folder of the build tree that holds links under the same paths, of one of two
# kinds (<key> is the folder's path with dots for slashes):
#   headers/own/<key>/<folder>               -> the source folder itself
#   headers/public/<key>/<folder>/<x>.h      -> each header of it but the `_internal.h` ones
# A source file sees its own folder whole; a library offers the public headers of its folders to
# whatever links it; the suites of a module see its folder whole (plix_tests_of). So an
# `_internal.h` is reachable only from its module's folder and its tests. __FILE__ and the debug
# information name a header by its path from the root all the same: the links' folders are mapped
# away like the root.

# plix_header_root(folder kind out): the build-tree folder of that kind (own or public) for folder,
# made afresh on the first call of a configure run, so that no link outlives its header. (Removing a
# link never touches what it leads to.)
function(plix_header_root folder kind out)
  string(REPLACE "/" "." key "${folder}")
  set(root ${CMAKE_BINARY_DIR}/headers/${kind}/${key})
  set(${out} ${root} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY PLIX_HEADER_ROOTS)
  if(root IN_LIST made)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY PLIX_HEADER_ROOTS ${root})
  if(kind STREQUAL own)
    cmake_path(GET folder PARENT_PATH parent)
    file(MAKE_DIRECTORY ${root}/${parent})
    file(REMOVE ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    return()
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  list(FILTER headers EXCLUDE REGEX "_internal\\.h$")
  foreach(header ${headers})
    cmake_path(GET header FILENAME name)
    file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
  endforeach()
endfunction()

# plix_offer_headers(target visibility folder): target (and, by visibility, whatever links it) sees
# the public headers of folder.
function(plix_offer_headers target visibility folder)
  plix_header_root(${folder} public root)
  target_include_directories(${target} ${visibility} ${root})
  target_compile_options(${target} ${visibility} -ffile-prefix-map=${root}/=)
endfunction()

# plix_tests_of(folder): the suites of the calling folder test the module in folder and see its
# internal headers.
function(plix_tests_of folder)
  plix_header_root(${folder} own root)
  include_directories(${root})
  add_compile_options(-ffile-prefix-map=${root}/=)
endfunction()

# The paths, from the root, of target's C and C++ sources in the source tree.
function(plix_tree_sources target out)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths "")
  foreach(source ${sources})
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cpp)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${sourceDir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inTree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE inBuild)
    if(inTree AND NOT inBuild)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      list(APPEND paths ${path})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Gives every target of the build its include folders (above): each of its sources its own folder,
# and each library the public headers of its folders, for itself and whatever links it. Called once,
# when every target is defined.
function(plix_give_include_folders)
  plix_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    plix_tree_sources(${target} paths)
    set(folders "")
    foreach(path ${paths})
      cmake_path(GET path PARENT_PATH folder)
      plix_header_root(${folder} own root)
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${path} TARGET_DIRECTORY ${target}
        PROPERTIES INCLUDE_DIRECTORIES ${root} COMPILE_OPTIONS -ffile-prefix-map=${root}/=)
      list(APPEND folders ${folder})
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "_LIBRARY$" AND folders)
      list(REMOVE_DUPLICATES folders)
      foreach(folder ${folders})
        plix_offer_headers(${target} PUBLIC ${folder})
      endforeach()
    endif()
  endforeach()
endfunction()
