# What `cmake --install` puts in place: libdsmcc.so (versioned soname) and its
# public headers, the reference host classes as libdsmcc-host.so, the dsmcc
# tool with its man page and bash completion, pkg-config files and a CMake package (find_package(dsmcc) with the
# imported targets dsmcc::dsmcc and dsmcc::host).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DSMCC_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/dsmcc" CACHE STRING
    "Where the CMake package files go, below the prefix")

target_include_directories(dsmcc PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(dsmcc_host_classes PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS dsmcc dsmcc_host_classes EXPORT dsmccTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/dsmcc/dsmcc.h include/dsmcc/host_pmt.h include/dsmcc/host_sha256.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dsmcc COMPONENT development)

if(TARGET dsmcc_tool)
  # The tool finds libdsmcc.so beside it in the installed tree, wherever the
  # tree was put.
  set_target_properties(dsmcc_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS dsmcc_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # Its man page and bash completion (made at build time, tools/CMakeLists.txt).
  install(FILES ${DSMCC_TOOL_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${DSMCC_TOOL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME dsmcc COMPONENT runtime)
endif()

install(EXPORT dsmccTargets NAMESPACE dsmcc:: DESTINATION ${DSMCC_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(cmake/dsmccConfig.cmake.in
                              "${PROJECT_BINARY_DIR}/dsmccConfig.cmake"
                              INSTALL_DESTINATION ${DSMCC_INSTALL_CMAKEDIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/dsmccConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/dsmccConfig.cmake" "${PROJECT_BINARY_DIR}/dsmccConfigVersion.cmake"
        DESTINATION ${DSMCC_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: dsmcc is the library with our host classes (what a host that
# does not bring its own links), dsmcc-core the library alone. With a relative
# libdir the prefix is worked out from the .pc file's own place, so a tree
# installed with `cmake --install --prefix` elsewhere, or moved, still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DSMCC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(DSMCC_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(DSMCC_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _to_prefix "${_to_prefix}")
  set(DSMCC_PC_PREFIX "\${pcfiledir}/${_to_prefix}")
  set(DSMCC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(DSMCC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(_pc dsmcc dsmcc-core)
  configure_file(cmake/${_pc}.pc.in "${PROJECT_BINARY_DIR}/${_pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${_pc}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()
