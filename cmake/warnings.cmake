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

# A layer of the library: static, position independent, hidden symbols.
function(dsmcc_layer target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             C_VISIBILITY_PRESET hidden)
  dsmcc_warnings(${target})
endfunction()
