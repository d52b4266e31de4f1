# Batch conversion of a folder of models, two at a time: every model gets its
# own record (two files with one name do not overwrite each other), a model
# that does not load fails alone, the summary CSV has a row per model, the
# report index links every converted model's page, and a record made in the
# batch has the same bytes as one made alone.
# Run by CTest with -DTOOL=<tonelink> -DDIR=<work folder>.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}/lib/a" "${DIR}/lib/b" "${DIR}/lib/c" "${DIR}/empty")
foreach(step "demo-model;${DIR}/lib/a/demo.nam" "testsignal;${DIR}/signal.wav")
  execute_process(COMMAND "${TOOL}" ${step} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tonelink ${step} failed (${rc}): ${err}")
  endif()
endforeach()
file(COPY "${DIR}/lib/a/demo.nam" DESTINATION "${DIR}/lib/b")
file(WRITE "${DIR}/lib/c/broken.nam" "{ not json")
file(WRITE "${DIR}/lib/c/notes.txt" "not a model")

execute_process(COMMAND "${TOOL}" convert "${DIR}/lib" -j 2 --fit exact --signal "${DIR}/signal.wav" -o "${DIR}/out"
                        --report "${DIR}/reports" --csv "${DIR}/out/convert-summary.csv"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "2 of 3 converted")
  message(FATAL_ERROR "batch with one broken model: exit ${rc}, expected 1:\n${out}\n${err}")
endif()
foreach(name demo demo-2)
  if(NOT EXISTS "${DIR}/out/${name}.clo")
    message(FATAL_ERROR "no record ${name}.clo:\n${out}\n${err}")
  endif()
  file(SIZE "${DIR}/out/${name}.clo" size)
  if(NOT size EQUAL 8840)
    message(FATAL_ERROR "${name}.clo is ${size} bytes")
  endif()
endforeach()
if(NOT err MATCHES "\\[[0-9]/3\\] broken: failed: cannot convert")
  message(FATAL_ERROR "no failure line for the broken model:\n${err}")
endif()
# The batch's index page: every model, a link to each converted one's page.
file(READ "${DIR}/reports/index.html" index)
if(NOT index MATCHES "href=\"demo/index.html\"" OR NOT index MATCHES "href=\"demo-2/index.html\"" OR NOT index MATCHES "cannot convert"
   OR NOT EXISTS "${DIR}/reports/demo/index.html")
  message(FATAL_ERROR "batch index without its models:\n${index}")
endif()
file(STRINGS "${DIR}/out/convert-summary.csv" rows)
list(LENGTH rows count)
list(GET rows 0 header)
if(NOT count EQUAL 4 OR NOT header MATCHES "^model,status,rate,architecture,fit,")
  message(FATAL_ERROR "summary CSV with ${count} lines:\n${rows}")
endif()
string(REGEX MATCHALL "[^\n]*broken.nam,failed,[^\n]*cannot convert[^\n]*" failedRow "${rows}")
# Each done row carries the record's held-out figures (no matched record in a device-exact batch).
string(REGEX MATCHALL "demo.nam,done,48000,WaveNet,device-exact,[0-9.e+-]+,,,built-in phrase,[0-9.e+-]+,[0-9.e+-]+,[0-9.+-]+,[0-9.+-]+,(same|inverted),[0-9.]+,,,,,,,"
       doneRows "${rows}")
list(LENGTH doneRows doneCount)
if(NOT failedRow OR NOT doneCount EQUAL 2)
  message(FATAL_ERROR "summary rows wrong:\n${rows}")
endif()

# The same model alone (both cores) gives the same bytes.
execute_process(COMMAND "${TOOL}" convert "${DIR}/lib/a/demo.nam" --fit exact --signal "${DIR}/signal.wav" -o "${DIR}/alone.clo"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
file(SHA256 "${DIR}/alone.clo" alone)
file(SHA256 "${DIR}/out/demo.clo" batched)
file(SHA256 "${DIR}/out/demo-2.clo" batched2)
if(NOT rc EQUAL 0 OR NOT alone STREQUAL batched OR NOT alone STREQUAL batched2)
  message(FATAL_ERROR "a batch record differs from the one made alone (${rc}): ${err}")
endif()

# Nothing to convert, and a job count that is no count.
execute_process(COMMAND "${TOOL}" convert "${DIR}/empty" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "no .nam files found")
  message(FATAL_ERROR "an empty folder: exit ${rc}: ${err}")
endif()
execute_process(COMMAND "${TOOL}" convert "${DIR}/lib" -j 0 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "-j 0 accepted (${rc}): ${err}")
endif()
