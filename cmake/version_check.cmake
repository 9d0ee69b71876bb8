# The version macros of include/dsmcc/dsmcc.h must say what project(VERSION)
# says: the header is what a host compiles against, dsmcc_version() and the
# soname, pkg-config and CMake package versions come from the project.
file(STRINGS "${PROJECT_SOURCE_DIR}/include/dsmcc/dsmcc.h" _dsmcc_version_lines
     REGEX "^#define DSMCC_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(_dsmcc_header_version "")
foreach(_part MAJOR MINOR PATCH STRING)
  set(_value "")
  foreach(_line IN LISTS _dsmcc_version_lines)
    if(_line MATCHES "^#define DSMCC_VERSION_${_part} +\"?([0-9.]+)\"?")
      set(_value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(_dsmcc_header_${_part} "${_value}")
endforeach()
set(_dsmcc_from_parts "${_dsmcc_header_MAJOR}.${_dsmcc_header_MINOR}.${_dsmcc_header_PATCH}")
if(NOT _dsmcc_from_parts STREQUAL PROJECT_VERSION OR NOT _dsmcc_header_STRING STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/dsmcc/dsmcc.h says version ${_dsmcc_from_parts} (\"${_dsmcc_header_STRING}\"), "
                      "project(VERSION) says ${PROJECT_VERSION}: change both together")
endif()
