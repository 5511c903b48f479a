# The installed kelmattrace, run with chosen environments, arguments and
# standard input; its exit status, standard output, standard error and trace
# file are compared byte for byte.
cmake_policy(VERSION 3.25)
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
#             [STDOUT_FILE path] [TRACE_FILE path [BEFORE text] [CONTENT text]]
#             [ABSENT path] [PROGRAM path])
# Unset expectations mean: exit status 0, nothing on standard output or error.
# ABSENT names a file that must not exist afterwards (removed before the run);
# PROGRAM runs another copy of the program.
function(kelmat_case what)
  cmake_parse_arguments(PARSE_ARGV 1 c "STDIN_CLOSED"
    "INPUT;INPUT_FROM;EXIT;STDOUT;STDOUT_MATCHES;STDERR;STDOUT_FILE;TRACE_FILE;BEFORE;CONTENT;ABSENT;PROGRAM"
    "ENV;ARGS")
  if(DEFINED c_PROGRAM)
    set(program "${c_PROGRAM}")
  endif()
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
  if(DEFINED c_ABSENT)
    file(REMOVE "${c_ABSENT}")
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
  if(DEFINED c_ABSENT AND EXISTS "${c_ABSENT}")
    string(APPEND problems "  ${c_ABSENT} was created\n")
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
kelmat_case("trace file: appended to, never emptied; nothing on stdout"
  ENV ${on} "KelMatTraceOut=${work}/trace.log" ARGS to the file
  TRACE_FILE "${work}/trace.log" BEFORE "line of an earlier run\n"
  CONTENT "line of an earlier run\n[][INFO][MAT_VISU] : to the file\n")
kelmat_case("trace file: appended to whatever KelMatTraceAppend says"
  ENV ${on} "KelMatTraceOut=${work}/trace.log" KelMatTraceAppend= INPUT "one\ntwo\n"
  TRACE_FILE "${work}/trace.log" BEFORE "line of an earlier run\n"
  CONTENT "line of an earlier run\n[][INFO][MAT_VISU] : one\n[][INFO][MAT_VISU] : two\n")
# A line that the file did not take: exit 1, after the lines it was given.
foreach(input IN ITEMS "" "one\ntwo\n")
  set(message ARGS lost)
  if(input)
    set(message INPUT "${input}")
  endif()
  kelmat_case("the trace file takes no byte (/dev/full): exit 1"
    ENV ${on} KelMatTraceOut=/dev/full ${message} EXIT 1
    STDERR "kelmattrace: a line did not reach the trace file '/dev/full'\n")
endforeach()
# A line that could not be written: exit 1. The library's error line comes
# once, when it loads; standard input is still read to its end.
set(unopenable "${work}/no/such/dir/trace.log")
set(unopenable_stdout "Error initializing KelMatTrace, invalid output file : ${unopenable}\n")
set(unopenable_stderr "kelmattrace: cannot open the trace file '${unopenable}'\n")
kelmat_case("unopenable trace file: the library's error line, exit 1"
  ENV ${on} "KelMatTraceOut=${unopenable}" ARGS lost
  EXIT 1 STDOUT "${unopenable_stdout}" STDERR "${unopenable_stderr}")
kelmat_case("unopenable trace file, lines on standard input: one report, exit 1"
  ENV ${on} "KelMatTraceOut=${unopenable}" INPUT "first\nsecond\nthird\n"
  EXIT 1 STDOUT "${unopenable_stdout}" STDERR "${unopenable_stderr}")
kelmat_case("unopenable trace file, line filtered out: nothing tried, success"
  ENV ${on} "KelMatTraceOut=${unopenable}" KelMatTraceLvl=ERROR ARGS lost)

# A copy of the program away from its writer module writes nothing, but
# only fails when it has a line to write.
file(COPY "${program}" DESTINATION "${work}/elsewhere/${KELMAT_BINDIR}")
set(stray "${work}/elsewhere/${KELMAT_BINDIR}/kelmattrace")
file(RELATIVE_PATH to_writer "/prefix/${KELMAT_BINDIR}" "/prefix/${KELMAT_LIBDIR}/kelmatlogger")
set(missing "${work}/elsewhere/${KELMAT_BINDIR}/${to_writer}/kelmattrace-writer.so")
kelmat_case("program without its writer module: exit 1, trace file untouched"
  PROGRAM "${stray}" ENV ${on} "KelMatTraceOut=${work}/stray.log" ARGS lost EXIT 1
  STDERR "kelmattrace: cannot load the writer module: ${missing}: cannot open shared object file: No such file or directory\n"
  ABSENT "${work}/stray.log")
kelmat_case("program without its writer module, nothing to write: success"
  PROGRAM "${stray}" ENV ${on} KelMatTraceLvl=ERROR ARGS filtered)

# Nothing to write, so the trace file is neither emptied nor created: the
# library is not even loaded.
set(kept "${work}/kept.log")
set(earlier "line of an earlier run\n")
set(absent "${work}/absent.log")
foreach(args IN ITEMS "--help" "--version" "--show-config" "--level;warn;x" "--level;VERBOSE;dropped"
    "--name;MAT_CACHE;dropped" "")
  string(REPLACE ";" " " shown "${args}")
  set(expect_exit 0)
  set(expect_stdout_matches ".*")
  set(expect_stderr "")
  set(input "")
  if(args MATCHES "warn")
    set(expect_exit 2)
    set(expect_stdout_matches "^$")
    set(expect_stderr "kelmattrace: unknown level 'warn'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}")
  elseif(args MATCHES "dropped" OR args STREQUAL "")
    set(expect_stdout_matches "^$")
    set(input "\n\r\n\n")  # only empty lines
  endif()
  foreach(file IN ITEMS kept absent)
    set(where TRACE_FILE "${kept}" BEFORE "${earlier}" CONTENT "${earlier}")
    if(file STREQUAL "absent")
      set(where ABSENT "${absent}")
    endif()
    kelmat_case("nothing to write (${shown}): the ${file} trace file left alone"
      ENV KelMatTrace=MAT_VISU KelMatTraceLvl=INFO MAT_NO_TIME_TRACE=1 "KelMatTraceOut=${${file}}"
      ARGS ${args}
      INPUT "${input}" EXIT ${expect_exit} STDOUT_MATCHES "${expect_stdout_matches}"
      STDERR "${expect_stderr}" ${where})
  endforeach()
endforeach()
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
    STDERR "kelmattrace: unknown option '${shown}'; valid options: --name --level --file --line --show-config -h --help -V --version --\n${usage_hint}")
endforeach()
foreach(option --help=yes --version=1 -h=2 --show-config=all)
  string(REGEX REPLACE "=.*" "" shown "${option}")
  kelmat_case("${shown} takes no value" ARGS ${option} EXIT 2
    STDERR "kelmattrace: option ${shown} takes no value\n${usage_hint}")
endforeach()
kelmat_case("usage error with a trace file: no line in it, nothing emptied"
  ENV ${on} "KelMatTraceOut=${work}/error.log" ARGS --level Warning hello EXIT 2
  STDERR "kelmattrace: unknown level 'Warning'; valid levels: VERBOSE INFO WARNING ERROR\n${usage_hint}"
  TRACE_FILE "${work}/error.log" BEFORE "${earlier}" CONTENT "${earlier}")

# What the environment selects, and why: each setting with the variable it
# comes from, a note for each word the library ignores, and whether a line of
# the chosen name and level would be written. It reads neither standard input
# nor the trace file.
set(append_unset "append: off, a program that loads the library empties a trace file, KelMatTraceAppend is not set")
set(header_unset "header: [time][level][name][file:line], KelMatTraceHeader is not set")
set(unset_rest "${append_unset}
time stamp: on, MAT_NO_TIME_TRACE is not set
${header_unset}
flush: a trace file is written in blocks (buffered), KelMatTraceFlush is not set\n")
set(off "names: none while tracing is off
levels: none while tracing is off
output: none while tracing is off; no file is opened\n${unset_rest}")
set(all_levels "levels: VERBOSE INFO WARNING ERROR")
set(stdout_unset "output: standard output, KelMatTraceOut is not set")
set(names_note "  note: the trace names, in exact case: ${names}")
kelmat_case("configuration: unset is off" ARGS --show-config STDIN_CLOSED
  STDOUT "tracing: off, KelMatTrace is not set\n${off}a line of MAT_VISU at INFO: not written, tracing is off\n")
kelmat_case("configuration: empty is off, and a trace file is not opened"
  ENV KelMatTrace= "KelMatTraceOut=${work}/absent.log" KelMatTraceLvl=ERROR ARGS --show-config
  STDOUT "tracing: off, KelMatTrace is empty\n${off}a line of MAT_VISU at INFO: not written, tracing is off\n"
  ABSENT "${work}/absent.log")
kelmat_case("configuration: no word is a name, so every name"
  ENV KelMatTrace=1 ARGS --show-config --name MAT_LUMT --level VERBOSE
  STDOUT "tracing: on, KelMatTrace=\"1\"
names: every name, because no word of KelMatTrace is a trace name
  note: \"1\" is not a trace name; it is ignored
${names_note}
${all_levels}, KelMatTraceLvl is not set
${stdout_unset}
${unset_rest}a line of MAT_LUMT at VERBOSE: written\n")
kelmat_case("configuration: only spaces, no word at all: every name, no note"
  ENV "KelMatTrace=  " KelMatTraceLvl= ARGS --show-config
  STDOUT "tracing: on, KelMatTrace=\"  \"
names: every name, because no word of KelMatTrace is a trace name
${all_levels}, KelMatTraceLvl is empty
${stdout_unset}
${unset_rest}a line of MAT_VISU at INFO: written\n")
kelmat_case("configuration: names once each, words ignored, a trace file, every other setting"
  ENV "KelMatTrace=MAT_CACHE mat_visu  MAT_CACHE UNKNOWN MAT_COMMAND\r MAT_QRVN"
  KelMatTraceLvl=WARNING "KelMatTraceOut=${kept}" MAT_NO_TIME_TRACE= KelMatTraceFlush=0
  ARGS --show-config --name MAT_QRVN --level ERROR
  TRACE_FILE "${kept}" BEFORE "${earlier}" CONTENT "${earlier}"
  STDOUT "tracing: on, KelMatTrace=\"MAT_CACHE mat_visu  MAT_CACHE UNKNOWN MAT_COMMAND\\r MAT_QRVN\"
names: MAT_CACHE MAT_QRVN
  note: \"mat_visu\" is not a trace name; it is ignored
  note: \"UNKNOWN\" is not a trace name; it is ignored
  note: \"MAT_COMMAND\\r\" is not a trace name; it is ignored
${names_note}
levels: WARNING ERROR, KelMatTraceLvl=\"WARNING\"
output: a trace file, KelMatTraceOut=\"${kept}\"
  note: it holds 23 bytes: a program that loads the library empties it, unless
        KelMatTraceAppend is set; kelmattrace appends to it
${append_unset}
time stamp: off, headers start with [], MAT_NO_TIME_TRACE is set
header: [][level][name][file:line], KelMatTraceHeader is not set
flush: each ended line of a trace file at once, KelMatTraceFlush=\"0\"
  note: \"0\" does not switch it off: any value but a level's name writes each
        line out at once; unset KelMatTraceFlush to have the file written in blocks
a line of MAT_QRVN at ERROR: written\n")
foreach(case IN ITEMS "MAT_VISU|not written, MAT_VISU is not on" "MAT_CACHE|not written, INFO is below WARNING")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 verdict)
  kelmat_case("configuration: a line of ${name} at INFO is ${verdict}"
    ENV KelMatTrace=MAT_CACHE KelMatTraceLvl=WARNING ARGS --show-config --name ${name}
    STDOUT_MATCHES "\na line of ${name} at INFO: ${verdict}\n$")
endforeach()
kelmat_case("configuration: an unknown level lets everything through"
  ENV KelMatTrace=MAT_VISU "KelMatTraceLvl=Warning\t" ARGS --show-config --level VERBOSE
  STDOUT_MATCHES "\n${all_levels}, KelMatTraceLvl=\"Warning\\\\t\"
  note: \"Warning\\\\t\" is not a level, so VERBOSE applies
  note: the levels, in exact case: VERBOSE INFO WARNING ERROR\n.*\na line of MAT_VISU at VERBOSE: written\n$")
# The output as it is now, looked at without changing it: neither created nor
# emptied.
kelmat_case("configuration: a trace file yet to be made"
  ENV KelMatTrace=1 "KelMatTraceOut=${absent}" KelMatTraceAppend=yes ARGS --show-config
  ABSENT "${absent}"
  STDOUT_MATCHES "\noutput: a trace file, KelMatTraceOut=\"[^\n]*absent.log\"
  note: it does not exist; it is created when a line is written
append: on, a program that loads the library continues a trace file, KelMatTraceAppend=\"yes\"
.*\na line of MAT_VISU at INFO: written\n$")
kelmat_case("configuration: appending, an existing file gets no note"
  ENV KelMatTrace=1 "KelMatTraceOut=${kept}" KelMatTraceAppend=1 ARGS --show-config
  TRACE_FILE "${kept}" BEFORE "${earlier}" CONTENT "${earlier}"
  STDOUT_MATCHES "\noutput: a trace file, KelMatTraceOut=\"[^\n]*kept.log\"
append: on, ")
foreach(case IN ITEMS "${work}/no/such/dir/t.log|its directory ${work}/no/such/dir does not exist"
    "${work}|it is a directory")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 path)
  list(GET case 1 reason)
  kelmat_case("configuration: a trace file that cannot be opened (${reason})"
    ENV KelMatTrace=1 "KelMatTraceOut=${path}" ARGS --show-config
    STDOUT_MATCHES "\n  note: it cannot be opened: ${reason}\n.*\na line of MAT_VISU at INFO: not written, the trace file cannot be opened\n$")
endforeach()
foreach(value 0 off OFF no)
  kelmat_case("configuration: KelMatTrace=${value} is on, and unsetting it is the way off"
    ENV KelMatTrace=${value} ARGS --show-config
    STDOUT_MATCHES "^tracing: on, KelMatTrace=\"${value}\"
  note: \"${value}\" does not switch tracing off, it names no trace, so every name is
        on; unset KelMatTrace to switch tracing off
names: every name")
endforeach()
foreach(case IN ITEMS
    "ERROR|flush: lines of ERROR and above at once, the others in blocks, KelMatTraceFlush=\"ERROR\"\n"
    "INFO|flush: lines of INFO and above at once, the others in blocks, KelMatTraceFlush=\"INFO\"\n"
    "VERBOSE|flush: each ended line of a trace file at once, KelMatTraceFlush=\"VERBOSE\"\n"
    "1|flush: each ended line of a trace file at once, KelMatTraceFlush=\"1\"\n"
    "warning|flush: each ended line of a trace file at once, KelMatTraceFlush=\"warning\"\n  note: \"warning\" is not WARNING in exact case, so every line is written out at once\n"
    "|flush: a trace file is written in blocks \\(buffered\\), KelMatTraceFlush is empty\n")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 value)
  list(GET case 1 shown)
  kelmat_case("configuration: the flush in force for KelMatTraceFlush=${value}"
    ENV KelMatTrace=1 KelMatTraceFlush=${value} ARGS --show-config
    STDOUT_MATCHES "\n${shown}a line of ")
endforeach()
kelmat_case("configuration: the header's fields, and a word that is none"
  ENV KelMatTrace=1 "KelMatTraceHeader=ms Thread thread" ARGS --show-config
  STDOUT_MATCHES "\nheader: \\[time.ms\\]\\[level\\]\\[name\\]\\[thread\\]\\[file:line\\], KelMatTraceHeader=\"ms Thread thread\"
  note: \"Thread\" is not a header word; it is ignored
  note: the header words, in exact case: thread ms
flush: ")
# A variable named almost as one of the library's is named, with the one it
# resembles; one three letters away is not.
foreach(case IN ITEMS KelMatTraceLevel|KelMatTraceLvl KELMATTRACEOUT|KelMatTraceOut
    kelmatTrace|KelMatTrace KelMatTraceFlsh|KelMatTraceFlush MAT_NO_TIME_TRACES|MAT_NO_TIME_TRACE
    KelMatTraceHeaders|KelMatTraceHeader KelMatTraceApend|KelMatTraceAppend)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 near)
  list(GET case 1 meant)
  kelmat_case("configuration: ${near} is not ${meant}" ENV KelMatTrace=1 ${near}=1 ARGS --show-config
    STDOUT_MATCHES "\na line of MAT_VISU at INFO: written\nnote: ${near} is set, but the library reads ${meant}; it is ignored\n$")
endforeach()
kelmat_case("configuration: KelMatTraceOutput is too far from KelMatTraceOut for a note"
  ENV KelMatTrace=1 KelMatTraceOutput=x ARGS --show-config
  STDOUT_MATCHES "\na line of MAT_VISU at INFO: written\n$")
kelmat_case("configuration: no message" ENV ${on} ARGS --show-config hello EXIT 2
  STDERR "kelmattrace: --show-config writes nothing: give it no message\n${usage_hint}")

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
