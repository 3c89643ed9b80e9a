# The driver SDK, `make sdk`, for both architectures: this (64-bit) build's DLL and the 32-bit one of
# the windows32 build. The install rules of component `sdk` lay out build/sdk/plixglhelper-<version>/;
# the target `sdk` installs them afresh, adds the symbol store and zips the folder. Its consumer
# tests are in tests/sdk.
if(NOT WIN32 OR PLIX_BITS EQUAL 32)
  return()
endif()
include(CMakePackageConfigHelpers)

set(PLIX_SDK_ROOT ${PROJECT_SOURCE_DIR}/build/sdk CACHE PATH
    "Where make sdk puts the SDK folder and its zip")
set(PLIX_HOST_BINARY_DIR ${PROJECT_SOURCE_DIR}/build/host CACHE PATH
    "The host build, whose plixdump the SDK carries")
set(PLIX_SDK_NAME plixglhelper-${PLIX_VERSION})
set(PLIX_SDK_DIR ${PLIX_SDK_ROOT}/${PLIX_SDK_NAME})
set(sdkStage ${PROJECT_BINARY_DIR}/sdk)
set(bin32 ${PLIX_WINDOWS32_BINARY_DIR}/bin)

# The import libraries for Microsoft's linker, made from the .def with its ordinals (on x86 with
# the undecorated names of __cdecl functions). lld 14's MinGW one has the same bytes today; these do
# not depend on how the MinGW link writes its own.
find_program(PLIX_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(msvcImportLibraries "")
foreach(width 64:x64 32:x86)
  string(REPLACE ":" ";" width ${width})
  list(GET width 0 bits)
  list(GET width 1 machine)
  add_custom_command(OUTPUT ${sdkStage}/plixglhelper${bits}.lib
    COMMAND ${PLIX_LLD_LINK} /nologo /machine:${machine}
            /def:${PROJECT_SOURCE_DIR}/glhelper/glhelper.def /out:${sdkStage}/plixglhelper${bits}.lib
    DEPENDS ${PROJECT_SOURCE_DIR}/glhelper/glhelper.def
    VERBATIM)
  list(APPEND msvcImportLibraries ${sdkStage}/plixglhelper${bits}.lib)
endforeach()

# Both DLLs and their PDBs in the symbol-store layout, for plixdump --symbols on a desk.
find_program(PLIX_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)
add_custom_command(OUTPUT ${sdkStage}/symbols.stamp
  COMMAND ${CMAKE_COMMAND} -DREADOBJ=${PLIX_READOBJ} -DBINARY=$<TARGET_FILE:plixglhelper64>
          -DPDB=$<TARGET_FILE_DIR:plixglhelper64>/plixglhelper64.pdb -DSTORE=${sdkStage}/symbols
          -P ${PROJECT_SOURCE_DIR}/cmake/symbol-store.cmake
  COMMAND ${CMAKE_COMMAND} -DREADOBJ=${PLIX_READOBJ} -DBINARY=${bin32}/plixglhelper32.dll
          -DPDB=${bin32}/plixglhelper32.pdb -DSTORE=${sdkStage}/symbols
          -P ${PROJECT_SOURCE_DIR}/cmake/symbol-store.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${sdkStage}/symbols.stamp
  DEPENDS plixglhelper64 ${bin32}/plixglhelper32.dll ${bin32}/plixglhelper32.pdb
          ${PROJECT_SOURCE_DIR}/cmake/symbol-store.cmake
  VERBATIM)

# plixglhelper serves either architecture, so its version check must not compare pointer sizes;
# plixglhelper64 is the 64-bit DLL's alone.
write_basic_package_version_file(${sdkStage}/plixglhelperConfigVersion.cmake
  VERSION ${PLIX_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
write_basic_package_version_file(${sdkStage}/plixglhelper64ConfigVersion.cmake
  VERSION ${PLIX_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${PROJECT_SOURCE_DIR}/sdk/README.md.in ${sdkStage}/README.md @ONLY)

install(FILES ${PROJECT_SOURCE_DIR}/glhelper/plixglhelper.h DESTINATION include COMPONENT sdk)
install(TARGETS ${PLIX_PRODUCT}
        RUNTIME DESTINATION bin COMPONENT sdk
        ARCHIVE DESTINATION lib COMPONENT sdk)
install(FILES $<TARGET_FILE_DIR:${PLIX_PRODUCT}>/${PLIX_PRODUCT}.pdb
              ${bin32}/plixglhelper32.dll ${bin32}/plixglhelper32.pdb
        DESTINATION bin COMPONENT sdk)
install(FILES ${bin32}/libplixglhelper32.dll.a ${msvcImportLibraries} DESTINATION lib COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/plixglhelperConfig.cmake
              ${sdkStage}/plixglhelperConfigVersion.cmake
        DESTINATION lib/cmake/plixglhelper COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/plixglhelper64Config.cmake
              ${sdkStage}/plixglhelper64ConfigVersion.cmake
        DESTINATION lib/cmake/plixglhelper64 COMPONENT sdk)
install(FILES ${sdkStage}/README.md DESTINATION . COMPONENT sdk)
install(DIRECTORY ${sdkStage}/symbols DESTINATION . COMPONENT sdk)
# The dump reader of each build, when that build has one.
install(PROGRAMS ${PLIX_HOST_BINARY_DIR}/bin/plixdump ${PROJECT_BINARY_DIR}/bin/plixdump.exe
        DESTINATION tools COMPONENT sdk OPTIONAL)

find_program(PLIX_ZIP zip REQUIRED)
add_custom_target(sdk
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PLIX_SDK_DIR} ${PLIX_SDK_DIR}.zip
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component sdk --prefix ${PLIX_SDK_DIR}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PLIX_SDK_ROOT}
          ${PLIX_ZIP} -q -r -X ${PLIX_SDK_NAME}.zip ${PLIX_SDK_NAME}
  DEPENDS ${msvcImportLibraries} ${sdkStage}/symbols.stamp
  COMMENT "SDK: ${PLIX_SDK_DIR} and its zip"
  VERBATIM)
add_dependencies(sdk ${PLIX_PRODUCT})
if(TARGET plixdump)
  add_dependencies(sdk plixdump)
endif()
