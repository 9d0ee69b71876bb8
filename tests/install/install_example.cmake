# cmake -P: install BUILD_DIR into WORK_DIR/prefix, build the C example host
# against it twice (pkg-config, find_package), run both on a capture of
# STREAMS_DIR and compare the bytes with the capture's expected files.
cmake_minimum_required(VERSION 3.24)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# What the tree must hold: the library under its soname, the host classes,
# the headers, the tool, both package descriptions.
set(installed ${LIBDIR}/libdsmcc.so ${LIBDIR}/libdsmcc.so.${VERSION} ${LIBDIR}/libdsmcc-host.so
    include/dsmcc/dsmcc.h include/dsmcc/host_pmt.h include/dsmcc/host_sha256.h
    ${LIBDIR}/pkgconfig/dsmcc.pc ${LIBDIR}/pkgconfig/dsmcc-core.pc
    ${LIBDIR}/cmake/dsmcc/dsmccConfig.cmake ${LIBDIR}/cmake/dsmcc/dsmccConfigVersion.cmake)
if(WITH_TOOL)
  list(APPEND installed bin/dsmcc share/man/man1/dsmcc.1 share/bash-completion/completions/dsmcc)
endif()
foreach(f IN LISTS installed)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(READ_SYMLINK "${prefix}/${LIBDIR}/libdsmcc.so" namelink)
if(NOT namelink STREQUAL "libdsmcc.so.${major}")
  message(FATAL_ERROR "libdsmcc.so links to ${namelink}, not to the soname libdsmcc.so.${major}")
endif()

# 1. pkg-config, as a Makefile of the integrator's would use it.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
run(pkg-config --modversion dsmcc)
string(STRIP "${run_out}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config says dsmcc ${pc_version}, the build is ${VERSION}")
endif()
run(pkg-config --cflags --libs dsmcc)
string(STRIP "${run_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
set(pc_example "${WORK_DIR}/example-pkgconfig")
# The run path finds the installed library without LD_LIBRARY_PATH (which an
# emulator would not hand on to the program).
run(${C_COMPILER} ${c_flags} -Wall -Wextra -o "${pc_example}" "${SOURCE_DIR}/samples/c-host/dsmcc_example.c"
    ${pc_flags} "-Wl,-rpath,${prefix}/${LIBDIR}")

# 2. find_package(dsmcc), as an integrator's CMake project would use it.
set(fp_args -S "${SOURCE_DIR}/samples/c-host" -B "${WORK_DIR}/find-package" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN_FILE)
  # A cross toolchain searches only its sysroot; the prefix is outside it.
  list(APPEND fp_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" "-Ddsmcc_DIR=${prefix}/${LIBDIR}/cmake/dsmcc")
endif()
run(${CMAKE_COMMAND} ${fp_args})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/find-package")
set(fp_example "${WORK_DIR}/find-package/dsmcc-example")

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
# The installed tool finds the installed library by its own run path.
unset(ENV{LD_LIBRARY_PATH})
if(WITH_TOOL)
  run(${emulator} "${prefix}/bin/dsmcc" --help)
  # The man page and the completion speak of every subcommand and of an
  # option of each that only its definitions give.
  file(READ "${prefix}/share/man/man1/dsmcc.1" manual)
  file(READ "${prefix}/share/bash-completion/completions/dsmcc" completion)
  foreach(word ".SS info" ".SS make" "\\-\\-watch" "\\-\\-carousel\\-bitrate" ".SH EXIT STATUS")
    string(FIND "${manual}" "${word}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the installed man page does not say ${word}")
    endif()
  endforeach()
  foreach(word "complete -o filenames -F _dsmcc dsmcc" "--watch" "--all" "--repeat")
    string(FIND "${completion}" "${word}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the installed bash completion does not offer ${word}")
    endif()
  endforeach()
endif()
foreach(example "${pc_example}" "${fp_example}")
  run(${emulator} "${example}" --version)
  string(STRIP "${run_out}" runtime_version)
  if(NOT runtime_version STREQUAL VERSION)
    message(FATAL_ERROR "${example}: dsmcc_version() says ${runtime_version}, the build is ${VERSION}")
  endif()
endforeach()

# The capture: one file four directories deep of a carousel that comes round
# once per pass, and its SHA-256 from the independent decoder's list.
if(NOT IS_DIRECTORY "${STREAMS_DIR}")
  message("SKIPPED: no streams folder at ${STREAMS_DIR}")
  return()
endif()
set(path "tv/cineca/apps/COPYING")
file(STRINGS "${STREAMS_DIR}/mhp-tutorial.files.txt" expected REGEX "^${path}\t")
if(NOT expected)
  message(FATAL_ERROR "${STREAMS_DIR}/mhp-tutorial.files.txt does not list ${path}")
endif()
string(REGEX REPLACE ".*\t" "" expected "${expected}")
foreach(example "${pc_example}" "${fp_example}")
  set(out "${example}.out")
  execute_process(COMMAND ${emulator} "${example}" "${STREAMS_DIR}/mhp-tutorial.sections"
                          "dvb://1.1.1.b/${path}" OUTPUT_FILE "${out}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${example} failed (${rc}): ${err}")
  endif()
  file(SHA256 "${out}" got)
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${example}: ${path} has SHA-256 ${got}, expected ${expected}")
  endif()
  message(STATUS "${example}: ${path} as expected")
endforeach()
