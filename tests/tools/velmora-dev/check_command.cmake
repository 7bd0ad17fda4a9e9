# Runs PROGRAM with ARGUMENTS and checks its exit status is exactly EXPECTED_STATUS and, when given,
# that its standard output matches EXPECTED_OUTPUT and its error output EXPECTED_ERROR (regular
# expressions). CTest's own output checks ignore the exit status, and WILL_FAIL takes any failure
# (a missing library, a crash) for the one expected.
separate_arguments(arguments UNIX_COMMAND "${ARGUMENTS}")
execute_process(COMMAND "${PROGRAM}" ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "${EXPECTED_STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED EXPECTED_OUTPUT AND NOT out MATCHES "${EXPECTED_OUTPUT}")
  message(FATAL_ERROR "stdout does not match \"${EXPECTED_OUTPUT}\":\n${out}")
endif()
if(DEFINED EXPECTED_ERROR AND NOT err MATCHES "${EXPECTED_ERROR}")
  message(FATAL_ERROR "stderr does not match \"${EXPECTED_ERROR}\":\n${err}")
endif()
