# Fails when a translation unit under src/runtime reaches a header of src/syntax, directly or
# through other headers: the runtime runs the lowered program and never sees the program tree.
# Run by CTest: cmake -DCXX=<compiler> -DSOURCE_DIR=<repository> -P check_runtime_includes.cmake
#
# KNOWN_EXCEPTIONS would list units allowed to reach the tree while a move is under way; none
# is, and a listed unit that no longer needs its place fails the check too.
set(KNOWN_EXCEPTIONS)

file(GLOB_RECURSE units RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/runtime/*.cpp")
list(SORT units)
set(failures "")
foreach(unit IN LISTS units)
  execute_process(
    COMMAND "${CXX}" -std=c++20 -MM -MG -I "${SOURCE_DIR}/src" "${SOURCE_DIR}/${unit}"
    OUTPUT_VARIABLE deps
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(APPEND failures "${unit}: the dependency scan failed: ${errors}\n")
    continue()
  endif()
  string(REGEX MATCHALL "src/syntax/[^ \\\\\n]+" reached "${deps}")
  list(FIND KNOWN_EXCEPTIONS "${unit}" excepted)
  if(reached AND excepted EQUAL -1)
    list(REMOVE_DUPLICATES reached)
    string(REPLACE ";" ", " reached "${reached}")
    string(APPEND failures "${unit} includes ${reached}\n")
  elseif(NOT reached AND NOT excepted EQUAL -1)
    string(APPEND failures "${unit} no longer includes src/syntax: drop it from KNOWN_EXCEPTIONS\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the runtime must not include syntax headers:\n${failures}")
endif()
list(LENGTH units checked)
list(LENGTH KNOWN_EXCEPTIONS excepted_count)
message(STATUS "${checked} runtime translation units checked, ${excepted_count} known exceptions")
