# The tool prints only its own output; the library's trace lines appear with
# --verbose. Run by CTest with -DTOOL=<tonelink>.
execute_process(COMMAND "${TOOL}" send --simulate 5 0x12 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tonelink send failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "^answer from address 0x05, command 0x12, [0-9]+ bytes:[0-9A-F ]*\n$")
  message(FATAL_ERROR "expected only the answer line, got:\n${out}")
endif()
execute_process(COMMAND "${TOOL}" --verbose send --simulate 5 0x12 RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "onSendMessage" OR NOT out MATCHES "answer from address 0x05"
   OR NOT out MATCHES "message 0: done")
  message(FATAL_ERROR "--verbose: expected the library's trace, the answer and the result, got (${rc}):\n${out}")
endif()
