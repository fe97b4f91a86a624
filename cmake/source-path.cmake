# Gives each source file SRC_PATH: its path from the repository root without
# extension (and without a ".target" infix), as assertion messages print it.
function(set_source_paths)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "(\\.target)?\\.[^./]+$" "" rel_noext ${rel})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "SRC_PATH=\"${rel_noext}\"")
  endforeach()
endfunction()
