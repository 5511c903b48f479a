# The installed `kelmattrace symbolize` on the crash reports of a program
# built against the installed library: with debugging information, without,
# stripped with its debugging information kept apart under its build ID, and
# rebuilt after its crash. Each run's standard output is matched line by
# line.
cmake_policy(VERSION 3.25)
set(program "${KELMAT_PREFIX}/${KELMAT_BINDIR}/kelmattrace")
set(work "${KELMAT_WORK_DIR}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(failures "")

# The line of each "// at: NAME" mark of the source, as line_NAME.
file(STRINGS "${KELMAT_SYMBOLIZE_SOURCE}" source_lines)
set(number 0)
foreach(text IN LISTS source_lines)
  math(EXPR number "${number} + 1")
  if(text MATCHES "// at: ([a-z]+)$")
    set(line_${CMAKE_MATCH_1} ${number})
  endif()
endforeach()
set(src "${KELMAT_SYMBOLIZE_SOURCE}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" src_re "${src}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" work_re "${work}")

# build(<name> <flags>...): the program at ${work}/<name>, against the
# installed library.
set(sanitize "")
if(KELMAT_SANITIZE)
  set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
function(build name)
  execute_process(COMMAND "${KELMAT_CXX}" -std=c++17 -O2 ${sanitize} ${ARGN} "${src}"
      "-I${KELMAT_PREFIX}/${KELMAT_INCLUDEDIR}/KelMatLogger" "-L${KELMAT_PREFIX}/${KELMAT_LIBDIR}"
      -lKelMatLogger "-Wl,-rpath,${KELMAT_PREFIX}/${KELMAT_LIBDIR}" -o "${work}/${name}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building ${name} failed:\n${log}")
  endif()
endfunction()

# crash(<name>): runs it with its trace file ${work}/<name>.log, where it
# dies of SIGSEGV; the library's handler, not the sanitizer's, takes it.
function(crash name)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env KelMatTrace=1 MAT_NO_TIME_TRACE=1
      "KelMatTraceOut=${work}/${name}.log" "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:handle_segv=0"
      "${work}/${name}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(READ "${work}/${name}.log" trace)
  if(rc EQUAL 0 OR NOT trace MATCHES "signal SIGSEGV \\(11\\)\n")
    message(FATAL_ERROR "${name} did not crash as it should (${rc}):\n${trace}")
  endif()
endfunction()

# expect(<what> <expected-status> <output-regex> <args>...): runs the
# installed program; every line of <output-regex> (a list) must match the
# line of standard output of the same rank, anchored at both ends.
function(expect what status expected)
  execute_process(COMMAND "${program}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" ";" got "${out}")
  set(problems "")
  if(NOT rc STREQUAL status)
    string(APPEND problems "  exit status ${rc}, expected ${status}; stderr [${err}]\n")
  endif()
  set(rank 0)
  foreach(pattern IN LISTS expected)
    list(LENGTH got count)
    if(rank GREATER_EQUAL count)
      string(APPEND problems "  no line ${rank}, expected to match [${pattern}]\n")
      break()
    endif()
    list(GET got ${rank} line)
    if(NOT line MATCHES "^${pattern}$")
      string(APPEND problems "  line ${rank} [${line}] does not match [${pattern}]\n")
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  if(problems)
    set(failures "${failures}${what}: kelmattrace ${ARGN}\n${problems}stdout:\n${out}\n" PARENT_SCOPE)
  endif()
endfunction()

set(address "0x[0-9a-f]+")
set(head "\\[\\]\\[ERROR\\]\\[MAT_VISU\\] : signal SIGSEGV \\(11\\)"
  "fault address 0x0000000000000000, thread [0-9]+")
set(with_lines ${head}
  "#00 ${address} kelmat_demo::Store\\(int volatile\\*, int\\) at ${src_re}:${line_store}"
  "#01 ${address} kelmat_demo::Layer\\(int volatile\\*\\) at ${src_re}:${line_layer}"
  "    \\(inlined by\\) kelmat_demo::Run\\(int volatile\\*\\) at ${src_re}:${line_run}"
  "#02 ${address} main at ${src_re}:${line_main}")

build(with_debug -g)
crash(with_debug)
expect("built with -g: functions, files and lines, the inlined call" 0 "${with_lines}"
  symbolize "${work}/with_debug.log")

build(without_debug)
crash(without_debug)
# The report names the frames from the program's full symbol table, though
# it exports nothing.
file(READ "${work}/without_debug.log" trace)
if(NOT trace MATCHES "\n\\[\\]\\[ERROR\\]\\[MAT_VISU\\] : #00 ${address} without_debug\\(_ZN11kelmat_demo5StoreEPVii\\+0x[0-9a-f]+\\)\n")
  string(APPEND failures "the report of without_debug does not name its function:\n${trace}\n")
endif()
set(no_lines "\\(without_debug, no debugging information\\)")
expect("built without -g: the symbols, demangled" 0
  "${head};#00 ${address} kelmat_demo::Store\\(int volatile\\*, int\\)\\+${address} ${no_lines};#01 ${address} kelmat_demo::Run\\(int volatile\\*\\)\\+${address} ${no_lines};#02 ${address} main\\+${address} ${no_lines}"
  symbolize "${work}/without_debug.log")

# Stripped, its debugging information where --debug-dir says, under its
# build ID, as a -dbg package puts it under /usr/lib/debug.
build(stripped -g)
execute_process(COMMAND objcopy --only-keep-debug "${work}/stripped" "${work}/stripped.debug"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND strip --strip-all "${work}/stripped" COMMAND_ERROR_IS_FATAL ANY)
crash(stripped)
file(READ "${work}/stripped.log" trace)
if(NOT trace MATCHES "module ${work_re}/stripped build-id (..)([0-9a-f]+) base ")
  message(FATAL_ERROR "no module line for the stripped program:\n${trace}")
endif()
file(MAKE_DIRECTORY "${work}/debug/.build-id/${CMAKE_MATCH_1}")
file(RENAME "${work}/stripped.debug" "${work}/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
expect("stripped, its debugging information found by build ID" 0 "${with_lines}"
  symbolize --debug-dir "${work}/debug" "${work}/stripped.log")

# Rebuilt after the crash: another build ID, said so rather than resolved.
build(with_debug -g -DKELMAT_DEMO_CHANGED)
expect("rebuilt since the crash" 0
  "${head};#00 ${address} with_debug\\+${address} \\(${work_re}/with_debug has changed since the crash: build-id [0-9a-f]+ then, [0-9a-f]+ now\\)"
  symbolize "${work}/with_debug.log")

# What is not a report, and usage.
file(WRITE "${work}/plain.log" "[][ERROR][MAT_VISU] : signal handlers installed\n")
expect("no crash report" 1 "" symbolize "${work}/plain.log")
expect("no such file" 1 "" symbolize "${work}/absent.log")
expect("no file" 2 "" symbolize)
expect("two files" 2 "" symbolize "${work}/plain.log" "${work}/plain.log")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
