# DSMCC_SANITIZE=address,undefined or thread: applied to everything built here.
if(DSMCC_SANITIZE)
  string(REPLACE "," ";" _san_list "${DSMCC_SANITIZE}")
  foreach(_san IN LISTS _san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all -g)
endif()
