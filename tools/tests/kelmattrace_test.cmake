# The installed kelmattrace, run with chosen environments, arguments and
# standard input; its exit status, standard output, standard error and trace
# file are compared byte for byte.
set(program "${KELMAT_PREFIX}/${KELMAT_BINDIR}/kelmattrace")
set(work "${KELMAT_WORK_DIR}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "kelmattrace is not installed at ${program}")
endif()

set(failures "")
set(case_number 0)

# kelmat_case(<what> [ENV VAR=value...] [ARGS arg...] [INPUT text]
#             [EXIT n] [STDOUT text | STDOUT_MATCHES regex] [STDERR text]
#             [STDOUT_FILE path] [TRACE_FILE path [BEFORE text] [CONTENT text]])
# Unset expectations mean: exit status 0, nothing on standard output or error.
function(kelmat_case what)
  cmake_parse_arguments(PARSE_ARGV 1 c ""
    "INPUT;EXIT;STDOUT;STDOUT_MATCHES;STDERR;STDOUT_FILE;TRACE_FILE;BEFORE;CONTENT" "ENV;ARGS")
  math(EXPR n "${case_number} + 1")
  set(case_number ${n} PARENT_SCOPE)
  set(input /dev/null)
  if(DEFINED c_INPUT)
    set(input "${work}/input-${n}.txt")
    file(WRITE "${input}" "${c_INPUT}")
  endif()
  if(DEFINED c_BEFORE)
    file(WRITE "${c_TRACE_FILE}" "${c_BEFORE}")
  endif()
  set(redirect OUTPUT_VARIABLE out)
  if(DEFINED c_STDOUT_FILE)
    set(redirect OUTPUT_FILE "${c_STDOUT_FILE}")
    set(out "")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${c_ENV} "${program}" ${c_ARGS}
    INPUT_FILE "${input}" ${redirect} ERROR_VARIABLE err RESULT_VARIABLE rc)

  set(problems "")
  if(NOT DEFINED c_EXIT)
    set(c_EXIT 0)
  endif()
  if(NOT rc STREQUAL c_EXIT)
    string(APPEND problems "  exit status ${rc}, expected ${c_EXIT}\n")
  endif()
  if(DEFINED c_STDOUT_MATCHES)
    if(NOT out MATCHES "${c_STDOUT_MATCHES}")
      string(APPEND problems "  stdout [${out}] does not match [${c_STDOUT_MATCHES}]\n")
    endif()
  elseif(NOT out STREQUAL "${c_STDOUT}")
    string(APPEND problems "  stdout [${out}], expected [${c_STDOUT}]\n")
  endif()
  if(NOT err STREQUAL "${c_STDERR}")
    string(APPEND problems "  stderr [${err}], expected [${c_STDERR}]\n")
  endif()
  if(DEFINED c_TRACE_FILE)
    if(NOT EXISTS "${c_TRACE_FILE}")
      string(APPEND problems "  ${c_TRACE_FILE} was not created\n")
    else()
      file(READ "${c_TRACE_FILE}" content)
      if(NOT content STREQUAL "${c_CONTENT}")
        string(APPEND problems "  trace file [${content}], expected [${c_CONTENT}]\n")
      endif()
    endif()
  endif()
  if(problems)
    set(failures "${failures}case ${n}, ${what}: kelmattrace ${c_ARGS} (${c_ENV})\n${problems}"
      PARENT_SCOPE)
  endif()
endfunction()

set(on KelMatTrace=1 MAT_NO_TIME_TRACE=1)
set(usage_hint "Try 'kelmattrace --help' for more information.\n")
set(names "MAT_CACHE MAT_APPLY MAT_LUMT MAT_QRVN MAT_VISU MAT_BROWSER Material KelMatNewModel MAT_COMMAND")
set(stamp "\\[[0-9][0-9]/[0-9][0-9]/[0-9][0-9]@[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\]")

# Writing.
kelmat_case("tracing off: nothing, success" ARGS hello)
kelmat_case("defaults, words joined" ENV ${on} ARGS hello   world
  STDOUT "[][INFO][MAT_VISU] : hello world\n")
kelmat_case("time stamp as every header has it" ENV KelMatTrace=1 ARGS hello world
  STDOUT_MATCHES "^${stamp}\\[INFO\\]\\[MAT_VISU\\] : hello world\n$")
kelmat_case("name, level, location; -- ends the options" ENV ${on}
  ARGS --name MAT_CACHE --level WARNING --file /src/material/Shading.cpp --line 120 -- --level x
  STDOUT "[][WARNING][MAT_CACHE][Shading.cpp:120] : --level x\n")
kelmat_case("file without line" ENV ${on} ARGS --file batch/nightly.sh "render done"
  STDOUT "[][INFO][MAT_VISU][nightly.sh] : render done\n")
kelmat_case("standard input: one full header per line, empty lines dropped" ENV ${on}
  ARGS --level ERROR --file job.sh --line 3 INPUT "first\nsecond\n\nlast without line feed"
  STDOUT "[][ERROR][MAT_VISU][job.sh:3] : first\n[][ERROR][MAT_VISU][job.sh:3] : second\n[][ERROR][MAT_VISU][job.sh:3] : last without line feed\n")

# The environment decides, from the chosen name and level.
kelmat_case("level below KelMatTraceLvl: filtered out, success"
  ENV ${on} KelMatTraceLvl=WARNING ARGS --level INFO dropped)
kelmat_case("level at KelMatTraceLvl: written" ENV ${on} KelMatTraceLvl=WARNING
  ARGS --level WARNING kept STDOUT "[][WARNING][MAT_VISU] : kept\n")
kelmat_case("name not in KelMatTrace: filtered out" ENV KelMatTrace=MAT_CACHE MAT_NO_TIME_TRACE=1
  ARGS dropped)
kelmat_case("name in KelMatTrace: written" ENV "KelMatTrace=MAT_APPLY MAT_CACHE" MAT_NO_TIME_TRACE=1
  ARGS --name MAT_CACHE kept STDOUT "[][INFO][MAT_CACHE] : kept\n")
kelmat_case("trace file: emptied at start, then written; nothing on stdout"
  ENV ${on} "KelMatTraceOut=${work}/trace.log" ARGS to the file
  TRACE_FILE "${work}/trace.log" BEFORE "line of an earlier run\n"
  CONTENT "[][INFO][MAT_VISU] : to the file\n")
kelmat_case("unopenable trace file: the library's error line, nothing traced"
  ENV ${on} "KelMatTraceOut=${work}/no/such/dir/trace.log" ARGS lost
  STDOUT "Error initializing KelMatTrace, invalid output file : ${work}/no/such/dir/trace.log\n")
foreach(args IN ITEMS hello --help)
  kelmat_case("standard output fails: exit 1" ENV ${on} ARGS ${args} STDOUT_FILE /dev/full
    EXIT 1 STDERR "kelmattrace: cannot write to standard output\n")
endforeach()

# Usage errors: exit 2, a message naming the valid words, no trace line.
kelmat_case("unknown level" ENV ${on} ARGS --level warning hello EXIT 2
  STDERR "kelmattrace: unknown level 'warning'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}")
kelmat_case("unknown name; UNKNOWN is no name to choose" ENV ${on} ARGS --name UNKNOWN hello EXIT 2
  STDERR "kelmattrace: unknown trace name 'UNKNOWN'; valid names: ${names}\n${usage_hint}")
kelmat_case("names are case-sensitive" ENV ${on} ARGS --name mat_visu hello EXIT 2
  STDERR "kelmattrace: unknown trace name 'mat_visu'; valid names: ${names}\n${usage_hint}")
kelmat_case("options end at the first word of the message" ENV ${on} ARGS hello --level
  STDOUT "[][INFO][MAT_VISU] : hello --level\n")
kelmat_case("a lone '-' is message text, as for other programs, not an option" ENV ${on}
  ARGS - --level x STDOUT "[][INFO][MAT_VISU] : - --level x\n")
kelmat_case("missing value at the end of the options" ENV ${on} ARGS --level EXIT 2
  STDERR "kelmattrace: option --level needs a value\n${usage_hint}")
foreach(bad 0 -4 +5 12x 2147483648)
  kelmat_case("bad line '${bad}'" ENV ${on} ARGS --file f.sh --line "${bad}" hello EXIT 2
    STDERR "kelmattrace: bad line number '${bad}' for --line; give a whole number from 1 to 2147483647\n${usage_hint}")
endforeach()
kelmat_case("line without file" ENV ${on} ARGS --line 5 hello EXIT 2
  STDERR "kelmattrace: --line needs --file: the header shows a line only after a file name\n${usage_hint}")
kelmat_case("unknown option" ENV ${on} ARGS --colour red hello EXIT 2
  STDERR "kelmattrace: unknown option '--colour'; valid options: --name --level --file --line --help --version --\n${usage_hint}")
kelmat_case("usage error with a trace file: no line in it"
  ENV ${on} "KelMatTraceOut=${work}/error.log" ARGS --level Warning hello EXIT 2
  STDERR "kelmattrace: unknown level 'Warning'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}"
  TRACE_FILE "${work}/error.log" CONTENT "")

# Help and version.
kelmat_case("version" ARGS --version STDOUT "kelmattrace (KelMatLogger) ${KELMAT_VERSION}\n")
kelmat_case("help, even with tracing on" ENV ${on} ARGS --help
  STDOUT_MATCHES "^Usage: kelmattrace \\[--name NAME\\] \\[--level LEVEL\\] \\[--file FILE --line N\\] \\[--\\] \\[MESSAGE\\.\\.\\.\\]\n.*  +${names}\n.*  +VERBOSE INFO WARNING ERROR\n.*Exit status: ")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${case_number} cases passed")
