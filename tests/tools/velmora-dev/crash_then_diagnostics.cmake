# velmora-dev crash, then velmora-dev diagnostics over the same folder: the next start offers the
# crashed run's events and one crash record with its fingerprint and the report text.
file(REMOVE_RECURSE "${FOLDER}")
execute_process(COMMAND "${VELMORA_DEV}" crash --signal ${SIGNAL} --folder "${FOLDER}"
  RESULT_VARIABLE crashed OUTPUT_VARIABLE crash_output ERROR_VARIABLE crash_errors)
if(NOT crashed EQUAL 0)
  message(FATAL_ERROR "velmora-dev crash failed (${crashed}): ${crash_output}${crash_errors}")
endif()
execute_process(COMMAND "${VELMORA_DEV}" diagnostics --folder "${FOLDER}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${FOLDER}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velmora-dev diagnostics failed (${status}): ${output}${errors}")
endif()
foreach(expected
    "Events offered from the previous run \\(5\\)"
    "providerFailed \\[error\\] stage=translation providerCode=timedOut"
    "Pending crashes \\(1\\)"
    "signal ${SIGNAL_NUMBER} \\(SIG"
    "fingerprint [0-9a-f]+"
    "問題類型：回報上次異常結束"
    "frame binaryUUID=[0-9A-F-]+ offset=[0-9]+")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "missing \"${expected}\" in:\n${output}")
  endif()
endforeach()
