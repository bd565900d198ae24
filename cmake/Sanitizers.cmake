# KORVATH_SANITIZE: a comma-separated -fsanitize= list for every C and C++
# unit ("address,undefined" or "thread"; empty: none). A finding ends the
# process with an error, so a sanitizer run cannot pass over one.
set(KORVATH_SANITIZE "" CACHE STRING "Sanitizers for every C/C++ unit, e.g. address,undefined or thread")

if(KORVATH_SANITIZE)
  set(_flags "-fsanitize=${KORVATH_SANITIZE}" -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_flags}>")
  add_link_options("-fsanitize=${KORVATH_SANITIZE}")
  string(REPLACE "," ";" KORVATH_SANITIZERS "${KORVATH_SANITIZE}")
  message(STATUS "Sanitizers: ${KORVATH_SANITIZERS}")
else()
  set(KORVATH_SANITIZERS "")
endif()

# How many times longer the tests may take: their ctest time-outs and their
# own waits for a scripted peer or a child run. The sanitizer presets set it
# (CMakePresets.json, the "sanitized" base); 1 otherwise.
set(KORVATH_TEST_WAIT_FACTOR 1 CACHE STRING "Factor on the tests' time-outs and waits (a whole number, 1 to 100)")
if(NOT KORVATH_TEST_WAIT_FACTOR MATCHES "^[1-9][0-9]?$|^100$")
  message(FATAL_ERROR "KORVATH_TEST_WAIT_FACTOR must be a whole number from 1 to 100, not '${KORVATH_TEST_WAIT_FACTOR}'")
endif()
