# Warnings on the project's own code; errors only where DSMCC_WERROR asks for
# it (the developer presets and CI). Packagers build with their own compiler
# and flags, where a newer compiler's false report must not stop the build.
option(DSMCC_WERROR "Treat warnings as errors on the project's own code" OFF)

function(dsmcc_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(DSMCC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# What every piece of libdsmcc.so is compiled with, for its size on the box
# (scripts/target-figures.sh reports it):
# - hidden symbols: only the C interface of cmake/libdsmcc.map is exported;
# - a section per function and per object, so that the shared library's
#   --gc-sections drops what no exported function reaches (the helpers only
#   the tests, benchmarks and fuzzers call, which link the layer archives);
# - no exception handling in the carousel stack (dsmcc_layer's NO_EXCEPTIONS):
#   its procedural code allocates only through the handle's functions and
#   throws nothing, and the manager's callbacks catch everything before they
#   return into it, so it needs no unwind tables or landing pads (on MIPS
#   most of what they cost). The layers above keep exception handling: their
#   containers report a failed allocation by throwing, which each exported
#   function turns into a result (include/dsmcc/dsmcc.h);
# - on MIPS, no .pdr sections: the assembler's procedure descriptors are
#   never loaded, and strip keeps them (11-13 KB).
set(DSMCC_LAYER_OPTIONS -ffunction-sections -fdata-sections)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-Wa,-mno-pdr DSMCC_HAVE_NO_PDR)
  if(DSMCC_HAVE_NO_PDR)
    list(APPEND DSMCC_LAYER_OPTIONS -Wa,-mno-pdr)
  endif()
endif()

# A layer of the library: static, position independent, hidden symbols;
# NO_EXCEPTIONS for a layer that neither throws nor lets an exception through.
function(dsmcc_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 layer "NO_EXCEPTIONS" "" "")
  add_library(${target} STATIC ${layer_UNPARSED_ARGUMENTS})
  if(layer_NO_EXCEPTIONS)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             C_VISIBILITY_PRESET hidden)
  target_compile_options(${target} PRIVATE ${DSMCC_LAYER_OPTIONS})
  if(DSMCC_LTO)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  dsmcc_warnings(${target})
endfunction()
