# Steps shared by the scripts that build a consumer of the library (cmake -P).

# kelmat_run(<what> <command> [args...]): runs the command; stops the script
# with its output when it fails.
function(kelmat_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${log}")
  endif()
endfunction()

# kelmat_expect_trace(<program> <expected stdout>): runs the program with
# tracing on and no time stamps; stops the script unless it succeeds and
# prints exactly the expected text.
function(kelmat_expect_trace program expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env KelMatTrace=1 MAT_NO_TIME_TRACE=1 "${program}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${program} exited ${rc}, printed [${out}${err}], expected [${expected}]")
  endif()
endfunction()
