# The driver SDK, `make sdk`: the install rules of component `sdk` lay out
# build/sdk/plixglhelper64-<version>/; the target `sdk` installs them afresh and zips the folder.
# Its consumer tests are in tests/sdk.
# The 64-bit build assembles it, taking the 32-bit DLL from the windows32 build.
if(NOT WIN32 OR PLIX_BITS EQUAL 32)
  return()
endif()
include(CMakePackageConfigHelpers)

set(PLIX_SDK_ROOT ${PROJECT_SOURCE_DIR}/build/sdk CACHE PATH
    "Where make sdk puts the SDK folder and its zip")
set(PLIX_HOST_BINARY_DIR ${PROJECT_SOURCE_DIR}/build/host CACHE PATH
    "The host build, whose plixdump the SDK carries")
set(PLIX_SDK_NAME plixglhelper64-${PLIX_VERSION})
set(PLIX_SDK_DIR ${PLIX_SDK_ROOT}/${PLIX_SDK_NAME})
set(sdkStage ${PROJECT_BINARY_DIR}/sdk)

# The import library for Microsoft's linker, made from the .def with its ordinals. lld 14's MinGW
# one has the same bytes today; this one does not depend on how the MinGW link writes its own.
find_program(PLIX_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
add_custom_command(OUTPUT ${sdkStage}/plixglhelper64.lib
  COMMAND ${PLIX_LLD_LINK} /nologo /machine:x64 /def:${PROJECT_SOURCE_DIR}/glhelper/glhelper.def
          /out:${sdkStage}/plixglhelper64.lib
  DEPENDS ${PROJECT_SOURCE_DIR}/glhelper/glhelper.def
  VERBATIM)

write_basic_package_version_file(${sdkStage}/plixglhelper64ConfigVersion.cmake
  VERSION ${PLIX_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${PROJECT_SOURCE_DIR}/sdk/README.md.in ${sdkStage}/README.md @ONLY)

install(FILES ${PROJECT_SOURCE_DIR}/glhelper/plixglhelper.h DESTINATION include COMPONENT sdk)
install(TARGETS plixglhelper64
        RUNTIME DESTINATION bin COMPONENT sdk
        ARCHIVE DESTINATION lib COMPONENT sdk)
install(FILES $<TARGET_FILE_DIR:plixglhelper64>/plixglhelper64.pdb DESTINATION bin COMPONENT sdk)
install(FILES ${sdkStage}/plixglhelper64.lib DESTINATION lib COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/plixglhelper64Config.cmake
              ${sdkStage}/plixglhelper64ConfigVersion.cmake
        DESTINATION lib/cmake/plixglhelper64 COMPONENT sdk)
install(FILES ${sdkStage}/README.md DESTINATION . COMPONENT sdk)
# The dump reader of each build, when that build has one.
install(PROGRAMS ${PLIX_HOST_BINARY_DIR}/bin/plixdump ${PROJECT_BINARY_DIR}/bin/plixdump.exe
        DESTINATION tools COMPONENT sdk OPTIONAL)

find_program(PLIX_ZIP zip REQUIRED)
add_custom_target(sdk
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PLIX_SDK_DIR} ${PLIX_SDK_DIR}.zip
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component sdk --prefix ${PLIX_SDK_DIR}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PLIX_SDK_ROOT}
          ${PLIX_ZIP} -q -r -X ${PLIX_SDK_NAME}.zip ${PLIX_SDK_NAME}
  DEPENDS ${sdkStage}/plixglhelper64.lib
  COMMENT "SDK: ${PLIX_SDK_DIR} and its zip"
  VERBATIM)
add_dependencies(sdk plixglhelper64)
if(TARGET plixdump)
  add_dependencies(sdk plixdump)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/sdk)
