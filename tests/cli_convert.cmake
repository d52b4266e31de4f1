# The command-line conversion on the demonstration model: a record of 8840
# bytes and a report summary. Run by CTest with -DTOOL=<tonelink> -DDIR=<work folder>.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
# MAX_STEPS: a capped matched fit (under the sanitizers; the whole fit is
# checked there by the conversion suites).
set(steps "")
if(MAX_STEPS)
  set(steps "--max-steps;${MAX_STEPS}")
endif()
foreach(step "demo-model;${DIR}/demo.nam" "testsignal;${DIR}/signal.wav"
             "convert;${DIR}/demo.nam;--signal;${DIR}/signal.wav;-o;${DIR}/demo.clo;--report;${DIR}/report;${steps}")
  execute_process(COMMAND "${TOOL}" ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tonelink ${step} failed (${rc}):\n${out}\n${err}")
  endif()
endforeach()
file(SIZE "${DIR}/demo.clo" size)
if(NOT size EQUAL 8840)
  message(FATAL_ERROR "record is ${size} bytes, not 8840")
endif()
file(READ "${DIR}/demo.clo" magic LIMIT 4 HEX)
if(NOT magic STREQUAL "524f564f")  # "ROVO"
  message(FATAL_ERROR "record starts with '${magic}'")
endif()
file(READ "${DIR}/report/summary.txt" summary)
if(NOT summary MATCHES "held-out material: built-in phrase, 24.0 s" OR NOT summary MATCHES "held-out ESR of the delivered record: [0-9]")
  message(FATAL_ERROR "report summary without the held-out figures:\n${summary}")
endif()
file(READ "${DIR}/report/fidelity.json" fidelity)
string(JSON material GET "${fidelity}" material)
string(JSON seconds GET "${fidelity}" seconds)
foreach(record device-exact matched)
  foreach(figure esr_as_is esr_after_gain_and_lag latency_ms level_db polarity spectral_db)
    string(JSON value ERROR_VARIABLE missing GET "${fidelity}" records ${record} ${figure})
    if(missing)
      message(FATAL_ERROR "fidelity.json without ${record}'s ${figure}:\n${fidelity}")
    endif()
  endforeach()
endforeach()
if(NOT material STREQUAL "built-in phrase" OR NOT seconds EQUAL 24)
  message(FATAL_ERROR "fidelity.json names other material:\n${fidelity}")
endif()
if(NOT summary MATCHES "fit: matched, delivered")  # the tool's default fit, better than the device-exact one here
  message(FATAL_ERROR "report summary without the matched fit:\n${summary}")
endif()
# Both fits' records side by side, every figure in both columns, and the data of their plot.
foreach(row "ESR as is" "ESR after gain and lag" "latency" "level difference" "spectral difference")
  if(NOT summary MATCHES "\n  ${row} +[-+0-9.e]+ [^\n]* [-+0-9.e]+[^\n]*\n")
    message(FATAL_ERROR "report summary without '${row}' for both fits:\n${summary}")
  endif()
endforeach()
if(NOT summary MATCHES "\n  figure +device-exact +matched\n" OR NOT summary MATCHES "\n  polarity +(same|inverted) +(same|inverted)\n")
  message(FATAL_ERROR "report summary without the side-by-side table:\n${summary}")
endif()
foreach(file clones_waveforms.csv clones_spectra.csv)
  if(NOT EXISTS "${DIR}/report/${file}")
    message(FATAL_ERROR "report without ${file}")
  endif()
endforeach()
# A model that does not load: a clear failure, no record.
file(WRITE "${DIR}/broken.nam" "{ not json")
execute_process(COMMAND "${TOOL}" convert "${DIR}/broken.nam" --signal "${DIR}/signal.wav" -o "${DIR}/broken.clo"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR EXISTS "${DIR}/broken.clo")
  message(FATAL_ERROR "a broken model converted (${rc}): ${err}")
endif()
# The record played back as the device runs it: a 44100 Hz WAV file of the
# signal's length; bytes that are not a record are refused.
execute_process(COMMAND "${TOOL}" render "${DIR}/demo.clo" "${DIR}/signal.wav" "${DIR}/through-record.wav"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(SIZE "${DIR}/signal.wav" signalSize)
if(NOT rc EQUAL 0 OR NOT EXISTS "${DIR}/through-record.wav")
  message(FATAL_ERROR "render through the record failed (${rc}):\n${out}\n${err}")
endif()
file(SIZE "${DIR}/through-record.wav" renderedSize)
if(NOT renderedSize EQUAL signalSize)  # both mono 24-bit at 44100 Hz, same length
  message(FATAL_ERROR "rendered ${renderedSize} bytes from a ${signalSize}-byte signal")
endif()
file(WRITE "${DIR}/not-a-record.clo" "ROVO")
execute_process(COMMAND "${TOOL}" render "${DIR}/not-a-record.clo" "${DIR}/signal.wav" "${DIR}/refused.wav"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "not a clone record")
  message(FATAL_ERROR "a 4-byte file played as a record (${rc}): ${err}")
endif()
# Capture from a recording: the demonstration model's render stands in for a
# re-amped amp; the tool finds its lag, fits (the matched fit capped at two
# steps, with its progress bar on stderr) and writes a record. A file that is no
# recording is refused with the reason. Under the sanitizers (MAX_STEPS) the
# record's own render above stands in, to spare an instrumented model render,
# and the fit is the device-exact one (the convert step ran the matched fit).
# With the player's own held-out pair (the phrase and the model's render of
# it), the records are measured on that pair instead.
set(fit "--max-steps;2;--heldout;${DIR}/phrase.wav;${DIR}/phrase-through-demo.wav")
set(columns "device-exact +matched")
set(bar "matched fit \\[#*\\.*\\] step [0-9]+/[0-9]+, validation ESR [0-9]")
set(material "phrase.wav and phrase-through-demo.wav, 24.0 s")
execute_process(COMMAND "${TOOL}" testsignal --heldout "${DIR}/phrase.wav" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the held-out phrase was not written (${rc}): ${err}")
endif()
if(MAX_STEPS)
  set(fit "--fit;exact")
  set(columns "device-exact")
  set(bar "")
  set(material "the recording's plucked strings from 44 s to 50 s, 6.0 s")
  file(COPY_FILE "${DIR}/through-record.wav" "${DIR}/recorded.wav")
else()
  foreach(input signal phrase)
    set(output "${DIR}/recorded.wav")
    if(input STREQUAL "phrase")
      set(output "${DIR}/phrase-through-demo.wav")
    endif()
    execute_process(COMMAND "${TOOL}" render "${DIR}/demo.nam" "${DIR}/${input}.wav" "${output}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "render of the demonstration model failed (${rc}): ${err}")
    endif()
  endforeach()
endif()
execute_process(COMMAND "${TOOL}" fit "${DIR}/signal.wav" "${DIR}/recorded.wav" -o "${DIR}/captured.clo" ${fit}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "lag: [0-9.]+ ms" OR NOT out MATCHES "held-out material: ${material}"
   OR NOT out MATCHES "\n  figure +${columns}\n" OR NOT out MATCHES "\n  ESR after gain and lag +[0-9]"
   OR NOT err MATCHES "${bar}")
  message(FATAL_ERROR "fit from a recording failed (${rc}):\n${out}\n${err}")
endif()
file(SIZE "${DIR}/captured.clo" size)
if(NOT size EQUAL 8840)
  message(FATAL_ERROR "captured record is ${size} bytes, not 8840")
endif()
execute_process(COMMAND "${TOOL}" fit "${DIR}/signal.wav" "${DIR}/not-a-record.clo" -o "${DIR}/refused.clo"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "not a response to the stimulus: the response cannot be read" OR EXISTS "${DIR}/refused.clo")
  message(FATAL_ERROR "a file that is no recording was fitted (${rc}):\n${err}")
endif()
# The report's figures against the signals themselves: a 44100 Hz model (its
# render needs no rate conversion) converted with a one-step matched fit and
# measured on the phrase given as the player's own file; an independent script
# computes the delivered record's ESR as is and after gain and lag from the
# model's and the record's renders of it.
set(model "${CMAKE_CURRENT_LIST_DIR}/../../shared/fixtures/nam/synth_wavenet_gated_44k.nam")
if(NOT MAX_STEPS AND EXISTS "${model}" AND EXISTS /usr/bin/python3)
  foreach(step "convert;${model};--signal;${DIR}/signal.wav;-o;${DIR}/gated.clo;--max-steps;1;--heldout;${DIR}/phrase.wav;--report;${DIR}/gated"
               "render;${model};${DIR}/phrase.wav;${DIR}/phrase-model.wav" "render;${DIR}/gated.clo;${DIR}/phrase.wav;${DIR}/phrase-clone.wav")
    execute_process(COMMAND "${TOOL}" ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "tonelink ${step} failed (${rc}):\n${out}\n${err}")
    endif()
    if(step MATCHES "^convert")
      set(delivered device-exact)
      if(out MATCHES "fit: matched, delivered")
        set(delivered matched)
      endif()
    endif()
  endforeach()
  file(READ "${DIR}/gated/fidelity.json" fidelity)
  string(JSON material GET "${fidelity}" material)
  if(NOT material STREQUAL "phrase.wav")
    message(FATAL_ERROR "fidelity.json does not name the held-out file:\n${fidelity}")
  endif()
  execute_process(COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/check_fidelity.py" "${DIR}/phrase-model.wav"
                          "${DIR}/phrase-clone.wav" "${DIR}/gated/fidelity.json" ${delivered}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the report's figures are not the signals' (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endif()
