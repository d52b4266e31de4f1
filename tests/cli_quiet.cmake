# The tool prints only its own output (the library's trace lines appear with
# --verbose, wherever it stands), every command answers --help, --version names
# the version and the model kit's CPU level, and bad usage exits 2 naming what
# is wrong. Run by CTest with -DTOOL=<tonelink>.
cmake_minimum_required(VERSION 3.25)  # empty list elements (the tool's own usage below) are kept
execute_process(COMMAND "${TOOL}" send --simulate 5 0x12 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tonelink send failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "^answer from address 0x05, command 0x12, [0-9]+ bytes:[0-9A-F ]*\n$")
  message(FATAL_ERROR "expected only the answer line, got:\n${out}")
endif()
foreach(line "--verbose;send;--simulate;5;0x12" "send;--simulate;5;0x12;--verbose")
  execute_process(COMMAND "${TOOL}" ${line} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "onSendMessage" OR NOT out MATCHES "answer from address 0x05"
     OR NOT out MATCHES "message 0: done")
    message(FATAL_ERROR "${line}: expected the library's trace, the answer and the result, got (${rc}):\n${out}")
  endif()
endforeach()
# A verified write is read back: done, and the read is not printed as an answer.
execute_process(COMMAND "${TOOL}" send --simulate --verify --verbose 5 0x11 AABB RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "message 0: done" OR out MATCHES "answer from address")
  message(FATAL_ERROR "send --verify: expected a done write and no answer line, got (${rc}):\n${out}")
endif()

# Every command's help on stdout, and every command in the tool's own help.
execute_process(COMMAND "${TOOL}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
execute_process(COMMAND "${TOOL}" help RESULT_VARIABLE helpRc OUTPUT_VARIABLE helpWord)
if(NOT rc EQUAL 0 OR NOT helpRc EQUAL 0 OR NOT help MATCHES "^usage: tonelink " OR NOT helpWord STREQUAL help)
  message(FATAL_ERROR "--help (${rc}) and help (${helpRc}):\n${help}\n${helpWord}")
endif()
foreach(command selfcheck ports send firmware "firmware info" "firmware update" "firmware pack" wav "wav normalize"
                render testsignal demo-model convert fit drum "drum render" "drum play" compress decompress)
  separate_arguments(words UNIX_COMMAND "${command}")
  list(GET words 0 first)
  execute_process(COMMAND "${TOOL}" ${words} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: tonelink ${command} " OR NOT help MATCHES "\n  ${first} ")
    message(FATAL_ERROR "${command} --help (${rc}), or the command missing from --help:\n${out}")
  endif()
endforeach()
execute_process(COMMAND "${TOOL}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^tonelink [0-9]+\\.[0-9]+\\.[0-9]+ \\(model kit: [a-z0-9]+ kernels\\)")
  message(FATAL_ERROR "--version (${rc}):\n${out}")
endif()

# Bad usage: exit 2, and on stderr what is wrong and the usage of the command
# it was meant for. Each case: what stderr names|the command|its arguments.
set(cases
  "ADDRESS is required|send|send --simulate"
  "--bogus|send|send --simulate --bogus 5 0x12"
  "ADDRESS: Value 300 not in range|send|send --simulate 300 1"
  "HEXBYTES: not pairs of hex digits|send|send --simulate 5 1 ABC"
  "--faults: three counts|send|send --simulate --faults 1,2 5 1"
  "--latency requires --simulate|send|send --port x --latency 5 5 1"
  "Exactly 1 option from|send|send --port x --simulate 5 1"
  "A subcommand is required|firmware|firmware"
  "unknown command 'bogus'|firmware|firmware bogus"
  "--section: not ID:FILE|firmware pack|firmware pack out.bin --section 1"
  "--bogus|firmware pack|firmware pack out.bin --bogus"
  "--rate: Value 0 not in range|wav normalize|wav normalize ${CMAKE_CURRENT_LIST_FILE} --rate 0"
  "IN: File does not exist|wav normalize|wav normalize no-such-file.wav"
  "--fit: .*fast|convert|convert a.nam --fit fast"
  "--signal: File does not exist|convert|convert a.nam --signal no-such-file.wav"
  "--max-steps: Value 0 not in range|convert|convert a.nam --max-steps 0"
  "-o is required|drum render|drum render p.mid --kit k"
  "--velocity: Value 101 not in range|drum play|drum play p.mid --kit k --velocity 101"
  "not expected: extra|selfcheck|selfcheck extra"
  "unknown command 'frobnicate'||frobnicate"
  "unknown option '--bogus'||--bogus"
  "A subcommand is required||")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 named)
  list(GET parts 1 command)
  list(GET parts 2 line)
  separate_arguments(args UNIX_COMMAND "${line}")
  execute_process(COMMAND "${TOOL}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "^tonelink: [^\n]*${named}" OR NOT err MATCHES "\nusage: tonelink ${command}")
    message(FATAL_ERROR "'tonelink ${line}': expected exit 2 naming '${named}' and the usage of 'tonelink ${command}' "
                        "on stderr, got (${rc}):\n${err}${out}")
  endif()
endforeach()
