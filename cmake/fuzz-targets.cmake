# FUZZ_TARGETS: the fuzz targets' names, read from fuzz/targets.txt, the one
# list that the build, the short runs of the test command and fuzz/run.py share.
file(STRINGS ${PROJECT_SOURCE_DIR}/fuzz/targets.txt _fuzz_lines REGEX "^[a-z_]+ [0-9]+$")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/targets.txt)
set(FUZZ_TARGETS)
foreach(_line ${_fuzz_lines})
  string(REGEX REPLACE " .*" "" _name "${_line}")
  list(APPEND FUZZ_TARGETS ${_name})
endforeach()
