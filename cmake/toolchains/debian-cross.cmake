# Shared part of the cross toolchain files: Debian's cross compiler for
# DSMCC_TARGET_TRIPLET (set by the including file), the C library and
# libstdc++ of its own packages (/usr/TRIPLET), and the project's other target
# libraries in a sysroot made by scripts/make-sysroot.sh. Test programs run
# under qemu-user through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
# Debian's default cross GCC; another one of the same triplet (the
# mipsel-gcc11 preset: mipsel-linux-gnu-g++-11) comes in as CMAKE_C_COMPILER
# and CMAKE_CXX_COMPILER.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${DSMCC_TARGET_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${DSMCC_TARGET_TRIPLET}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${DSMCC_TARGET_TRIPLET})

if(NOT DSMCC_SYSROOT)
  if(DEFINED ENV{DSMCC_SYSROOT})
    set(DSMCC_SYSROOT "$ENV{DSMCC_SYSROOT}")
  else()
    get_filename_component(DSMCC_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/${DSMCC_TARGET_TRIPLET}"
                           ABSOLUTE)
  endif()
endif()
set(DSMCC_SYSROOT "${DSMCC_SYSROOT}" CACHE PATH "Target libraries (scripts/make-sysroot.sh)")
if(NOT EXISTS "${DSMCC_SYSROOT}/.complete")
  message(FATAL_ERROR "no sysroot at ${DSMCC_SYSROOT}: run bash scripts/make-sysroot.sh ${DSMCC_TARGET_TRIPLET}")
endif()
set(_toolchain_root "/usr/${DSMCC_TARGET_TRIPLET}")
# Try-compiles see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DSMCC_SYSROOT DSMCC_TARGET_TRIPLET)

set(CMAKE_FIND_ROOT_PATH "${DSMCC_SYSROOT}" "${_toolchain_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's headers and libraries beside the compiler's own (its
# --sysroot stays the cross compiler's, which holds the C library).
set(_sysroot_libs "${DSMCC_SYSROOT}/usr/lib/${DSMCC_TARGET_TRIPLET}:${DSMCC_SYSROOT}/lib/${DSMCC_TARGET_TRIPLET}")
foreach(_lang C CXX)
  set(CMAKE_${_lang}_STANDARD_INCLUDE_DIRECTORIES "${DSMCC_SYSROOT}/usr/include")
endforeach()
string(REPLACE ":" ";" _sysroot_lib_list "${_sysroot_libs}")
set(_link_flags "")
foreach(_dir IN LISTS _sysroot_lib_list)
  string(APPEND _link_flags " -L${_dir} -Wl,-rpath-link,${_dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link_flags}")

# pkg-config looks only into the sysroot and puts its paths in front.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${DSMCC_SYSROOT}/usr/lib/${DSMCC_TARGET_TRIPLET}/pkgconfig:${DSMCC_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DSMCC_SYSROOT}")

# qemu-user runs the target's programs: -L for the dynamic loader and the C
# library, LD_LIBRARY_PATH for the sysroot's shared libraries.
find_program(DSMCC_QEMU ${DSMCC_QEMU_NAME} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${DSMCC_QEMU};-L;${_toolchain_root};-E;LD_LIBRARY_PATH=${_sysroot_libs}")
