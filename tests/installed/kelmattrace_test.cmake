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

# kelmat_case(<what> [ENV VAR=value...] [ARGS arg...]
#             [INPUT text | INPUT_FROM path | STDIN_CLOSED]
#             [EXIT n] [STDOUT text | STDOUT_MATCHES regex] [STDERR text]
#             [STDOUT_FILE path] [TRACE_FILE path [BEFORE text] [CONTENT text]])
# Unset expectations mean: exit status 0, nothing on standard output or error.
function(kelmat_case what)
  cmake_parse_arguments(PARSE_ARGV 1 c "STDIN_CLOSED"
    "INPUT;INPUT_FROM;EXIT;STDOUT;STDOUT_MATCHES;STDERR;STDOUT_FILE;TRACE_FILE;BEFORE;CONTENT" "ENV;ARGS")
  math(EXPR n "${case_number} + 1")
  set(case_number ${n} PARENT_SCOPE)
  set(input /dev/null)
  if(DEFINED c_INPUT)
    set(input "${work}/input-${n}.txt")
    file(WRITE "${input}" "${c_INPUT}")
  elseif(DEFINED c_INPUT_FROM)
    set(input "${c_INPUT_FROM}")
  endif()
  set(launch "${program}")
  if(c_STDIN_CLOSED)
    set(launch sh -c "exec \"$0\" \"$@\" <&-" "${program}")
  endif()
  if(DEFINED c_BEFORE)
    file(WRITE "${c_TRACE_FILE}" "${c_BEFORE}")
  endif()
  # Through files, compared as hex: OUTPUT_VARIABLE, and file(READ) as text,
  # turn CR LF into LF.
  set(stdout_file "${work}/stdout-${n}.txt")
  if(DEFINED c_STDOUT_FILE)
    set(stdout_file "${c_STDOUT_FILE}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${c_ENV} ${launch} ${c_ARGS}
    INPUT_FILE "${input}" OUTPUT_FILE "${stdout_file}" ERROR_FILE "${work}/stderr-${n}.txt"
    RESULT_VARIABLE rc)
  set(out "")
  set(out_hex "")
  if(NOT DEFINED c_STDOUT_FILE)
    file(READ "${stdout_file}" out)
    file(READ "${stdout_file}" out_hex HEX)
  endif()
  file(READ "${work}/stderr-${n}.txt" err)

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
  else()
    string(HEX "${c_STDOUT}" expected_hex)
    if(NOT out_hex STREQUAL expected_hex)
      string(APPEND problems "  stdout [${out}], expected [${c_STDOUT}] (hex ${out_hex}, expected ${expected_hex})\n")
    endif()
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

kelmat_case("line feeds in the message: one full header per line" ENV ${on}
  ARGS --file job.sh --line 8 "first\nsecond\n\nthird\n"
  STDOUT "[][INFO][MAT_VISU][job.sh:8] : first\n[][INFO][MAT_VISU][job.sh:8] : second\n[][INFO][MAT_VISU][job.sh:8] : third\n")
kelmat_case("CR LF: the CR before each line feed dropped, others kept" ENV ${on}
  INPUT "dos\r\nline\r\n\r\nmid\rdle\r\nlast\r"
  STDOUT "[][INFO][MAT_VISU] : dos\n[][INFO][MAT_VISU] : line\n[][INFO][MAT_VISU] : mid\rdle\n[][INFO][MAT_VISU] : last\r\n")
kelmat_case("CR LF in a message argument" ENV ${on} ARGS "one\r\ntwo"
  STDOUT "[][INFO][MAT_VISU] : one\n[][INFO][MAT_VISU] : two\n")
kelmat_case("--opt=value forms" ENV ${on}
  ARGS --name=MAT_LUMT --level=ERROR --file=/a/b/c.sh --line=9 x=y
  STDOUT "[][ERROR][MAT_LUMT][c.sh:9] : x=y\n")
kelmat_case("an empty value after =" ENV ${on} ARGS --file= --level=VERBOSE empty
  STDOUT "[][VERBOSE][MAT_VISU] : empty\n")
kelmat_case("a value after = is checked like any other" ENV ${on} ARGS --level=warn x EXIT 2
  STDERR "kelmattrace: unknown level 'warn'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}")

# Standard input that cannot be read: exit 1, whatever the environment says.
foreach(env IN ITEMS "KelMatTrace=1" "KelMatTraceLvl=VERBOSE")
  kelmat_case("standard input is a directory (${env})" ENV ${env} INPUT_FROM "${work}" EXIT 1
    STDERR "kelmattrace: cannot read standard input\n")
  kelmat_case("standard input closed (${env})" ENV ${env} STDIN_CLOSED EXIT 1
    STDERR "kelmattrace: cannot read standard input\n")
endforeach()
kelmat_case("closed standard input is not read when a message is given" ENV ${on} STDIN_CLOSED
  ARGS given STDOUT "[][INFO][MAT_VISU] : given\n")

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
foreach(option --colour --colour=red -x)
  string(REGEX REPLACE "=.*" "" shown "${option}")
  kelmat_case("unknown option ${option}" ENV ${on} ARGS ${option} hello EXIT 2
    STDERR "kelmattrace: unknown option '${shown}'; valid options: --name --level --file --line -h --help -V --version --\n${usage_hint}")
endforeach()
foreach(option --help=yes --version=1 -h=2)
  string(REGEX REPLACE "=.*" "" shown "${option}")
  kelmat_case("${shown} takes no value" ARGS ${option} EXIT 2
    STDERR "kelmattrace: option ${shown} takes no value\n${usage_hint}")
endforeach()
kelmat_case("usage error with a trace file: no line in it"
  ENV ${on} "KelMatTraceOut=${work}/error.log" ARGS --level Warning hello EXIT 2
  STDERR "kelmattrace: unknown level 'Warning'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}"
  TRACE_FILE "${work}/error.log" CONTENT "")

# Help and version.
foreach(option --version -V)
  kelmat_case("version (${option})" ARGS ${option} STDOUT "kelmattrace (KelMatLogger) ${KELMAT_VERSION}\n")
endforeach()
foreach(option --help -h)
  kelmat_case("help (${option}), even with tracing on" ENV ${on} ARGS ${option}
    STDOUT_MATCHES "^Usage: kelmattrace \\[--name NAME\\] \\[--level LEVEL\\] \\[--file FILE --line N\\] \\[--\\] \\[MESSAGE\\.\\.\\.\\]\n.*Tracing is off until\nKelMatTrace is set: without it nothing is written.*  +${names}\n.*  +VERBOSE INFO WARNING ERROR\n.*Exit status: ")
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${case_number} cases passed")
