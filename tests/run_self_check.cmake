# Runs the executable with one self-check option and compares its whole output
# and exit status: EXPECT_OUT / EXPECT_ERR are regular expressions that must
# match the entire stream (an absent one means the stream must be empty).
execute_process(COMMAND ${EXE} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
foreach(stream out err)
  string(TOUPPER ${stream} upper)
  set(expected "${EXPECT_${upper}}")
  if(expected STREQUAL "")
    if(NOT "${${stream}}" STREQUAL "")
      message(FATAL_ERROR "unexpected std${stream}: [${${stream}}]")
    endif()
  elseif(NOT "${${stream}}" MATCHES "^${expected}$")
    message(FATAL_ERROR "std${stream} [${${stream}}] does not match [${expected}]")
  endif()
endforeach()
if(NOT rc EQUAL EXPECT_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}")
endif()
message(STATUS "ok: ${out}${err}")
