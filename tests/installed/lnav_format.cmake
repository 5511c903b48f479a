# Runs the real lnav, with the installed format, on the trace files a program
# (the demo) writes into KelMatTraceOut with and without time stamps, with and
# without the header fields of KelMatTraceHeader (thread, milliseconds), and on
# the lines the library adds when the process crashes, and checks every entry
# lnav reports against the file itself: where it starts, how many lines it
# spans (the continuation lines of a block stay with their entry), its time,
# level, trace name, thread, location and text.
find_program(lnav NAMES lnav)
if(NOT lnav)
  message(FATAL_ERROR "lnav not found; scripts/deps/20-lnav.sh installs it")
endif()
file(REMOVE_RECURSE "${KELMAT_WORK_DIR}")
# lnav keeps its configuration and session under the home directory.
set(home "${KELMAT_WORK_DIR}/home")
file(MAKE_DIRECTORY "${home}")

# Groups: 1 the time, 2 its milliseconds, 3 the level, 4 the name, 6 the
# thread, 8 the location, 9 the text.
set(header_regex
  "^\\[([0-9][0-9]/[0-9][0-9]/[0-9][0-9]@[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9][0-9][0-9])?)?\\]\\[(VERBOSE|INFO|WARNING|ERROR)\\]\\[([^]]+)\\](\\[([0-9]+)\\])?(\\[([^]]*)\\])? : (.*)$")
set(lnav_levels_VERBOSE debug)
set(lnav_levels_INFO info)
set(lnav_levels_WARNING warning)
set(lnav_levels_ERROR error)
set(failures "")

# Compares entry `index` of lnav's answer with what the file says it is.
function(check_entry index)
  string(JSON got_start GET "${json}" ${index} log_line)
  string(JSON got_time GET "${json}" ${index} log_time)
  string(JSON got_level GET "${json}" ${index} log_level)
  string(JSON got_trace GET "${json}" ${index} trace)
  string(JSON got_body GET "${json}" ${index} log_body)
  foreach(field thread file line)
    string(JSON type TYPE "${json}" ${index} ${field})
    if(type STREQUAL "NULL")
      set(got_${field} "")
    else()
      string(JSON got_${field} GET "${json}" ${index} ${field})
    endif()
  endforeach()
  set(problems "")
  foreach(field start level trace thread file line body)
    if(NOT got_${field} STREQUAL want_${field})
      string(APPEND problems "  ${field}: lnav [${got_${field}}], file [${want_${field}}]\n")
    endif()
  endforeach()
  if(DEFINED want_time AND NOT got_time STREQUAL want_time)
    string(APPEND problems "  time: lnav [${got_time}], file [${want_time}]\n")
  endif()
  if(problems)
    set(failures "${failures}${variant}, entry ${index}:\n${problems}" PARENT_SCOPE)
  endif()
endfunction()

# A crash report as the library writes it after the line the program left
# open: the signal (or, on Windows, the exception), where and in which thread,
# then one line per stack frame, with a symbol, a module and offset, or the
# address alone. Plain ERROR lines with the usual header; the time stamp is
# the report's own, or empty brackets under MAT_NO_TIME_TRACE.
set(crash_lines_linux
  "[INFO][MAT_VISU][crash_driver.cpp:41] : about to fault"
  "[ERROR][MAT_VISU] : signal SIGSEGV (11)"
  "[ERROR][MAT_VISU] : fault address 0x0000000000000010, thread 4242"
  "[ERROR][MAT_VISU] : #00 0x000055d0c0a1b2c3 crash_driver(CrashHere+0x12)"
  "[ERROR][MAT_VISU] : #01 0x00007f0a12345678 libc.so.6+0x271ca"
  "[ERROR][MAT_VISU] : #02 0x00007f0a12345678"
  "[ERROR][MAT_VISU] : signal SIGTERM (15)"
  "[ERROR][MAT_VISU] : thread 4242")
set(crash_lines_windows
  "[ERROR][MAT_VISU] : exception EXCEPTION_ACCESS_VIOLATION (0xC0000005)"
  "[ERROR][MAT_VISU] : fault address 0x0000000000000010, thread 4242"
  "[ERROR][MAT_VISU] : #00 0x00007ff6a1b21234 crash_driver.exe+0x1234"
  "[ERROR][MAT_VISU] : #01 0x00007ffb0c2d5678 KERNEL32.DLL+0x17344")

foreach(variant timed untimed fields-timed fields-untimed crash-timed crash-untimed)
  set(trace "${KELMAT_WORK_DIR}/${variant}.log")
  if(variant MATCHES "^crash-")
    set(stamp "[12/24/26@11:00:00]")
    if(variant STREQUAL "crash-untimed")
      set(stamp "[]")
    endif()
    set(text "")
    foreach(line IN LISTS crash_lines_linux crash_lines_windows)
      string(APPEND text "${stamp}${line}\n")
    endforeach()
    file(WRITE "${trace}" "${text}")
  else()
    # TMPDIR keeps whatever else the program writes inside the work directory.
    set(env KelMatTrace=1 "KelMatTraceOut=${trace}" "TMPDIR=${KELMAT_WORK_DIR}")
    if(variant MATCHES "untimed$")
      list(APPEND env MAT_NO_TIME_TRACE=1)
    endif()
    if(variant MATCHES "^fields-")
      list(APPEND env "KelMatTraceHeader=thread ms")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} ${KELMAT_WRITER}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${trace}")
      message(FATAL_ERROR "${KELMAT_WRITER} exited ${rc} without writing ${trace}:\n${out}${err}")
    endif()
  endif()

  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config"
      "${lnav}" -n -I "${KELMAT_LNAV_CONFIG}"
      -c ";SELECT log_line, log_time, log_level, trace, thread, file, line, log_body FROM kelmattrace_log ORDER BY log_line"
      -c ":write-json-to -" "${trace}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE json ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lnav failed (${rc}) on ${trace}:\n${err}")
  endif()
  if(json STREQUAL "")
    set(json "[]")  # lnav writes nothing for an empty result
  endif()
  string(JSON entries LENGTH "${json}")

  # Walk the file: a header starts an entry, any other line continues it.
  file(READ "${trace}" text)
  set(line_number 0)
  set(index -1)
  set(levels_seen "")
  set(threads_seen 0)
  set(continuations 0)
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${trace}: the last line has no line feed")
    endif()
    string(SUBSTRING "${text}" 0 ${end} current)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${text}" ${next} -1 text)
    if(current MATCHES "${header_regex}")
      if(index GREATER_EQUAL 0 AND index LESS entries)
        check_entry(${index})
      endif()
      math(EXPR index "${index} + 1")
      set(stamp "${CMAKE_MATCH_1}")
      set(milliseconds "${CMAKE_MATCH_2}")
      set(want_level "${lnav_levels_${CMAKE_MATCH_3}}")
      set(want_trace "${CMAKE_MATCH_4}")
      set(want_thread "${CMAKE_MATCH_6}")
      set(location "${CMAKE_MATCH_8}")
      set(want_body "${CMAKE_MATCH_9}")
      list(APPEND levels_seen ${CMAKE_MATCH_3})
      if(NOT want_thread STREQUAL "")
        math(EXPR threads_seen "${threads_seen} + 1")
      endif()
      if(variant MATCHES "^fields-" AND (want_thread STREQUAL "" OR
          (variant STREQUAL "fields-timed" AND milliseconds STREQUAL "")))
        message(FATAL_ERROR "${trace}:${line_number}: a header without the thread or the milliseconds")
      endif()
      set(want_file "${location}")
      set(want_line "")
      if(location MATCHES "^(.*):([0-9]+)$")
        set(want_file "${CMAKE_MATCH_1}")
        set(want_line "${CMAKE_MATCH_2}")
      endif()
      set(want_start ${line_number})
      unset(want_time)
      if(variant MATCHES "(^|-)timed$")
        if(NOT stamp MATCHES "^([0-9][0-9])/([0-9][0-9])/([0-9][0-9])@([0-9:]*)")
          message(FATAL_ERROR "${trace}:${line_number}: a header without time stamp")
        endif()
        if(milliseconds STREQUAL "")
          set(milliseconds ".000")
        endif()
        set(want_time "20${CMAKE_MATCH_3}-${CMAKE_MATCH_1}-${CMAKE_MATCH_2} ${CMAKE_MATCH_4}${milliseconds}")
      elseif(NOT stamp STREQUAL "")
        message(FATAL_ERROR "${trace}:${line_number}: a time stamp under MAT_NO_TIME_TRACE")
      endif()
    elseif(index LESS 0)
      message(FATAL_ERROR "${trace}: line ${line_number} comes before any header: ${current}")
    else()
      string(APPEND want_body "\n${current}")
      math(EXPR continuations "${continuations} + 1")
    endif()
    math(EXPR line_number "${line_number} + 1")
  endwhile()
  if(index GREATER_EQUAL 0 AND index LESS entries)
    check_entry(${index})
  endif()
  math(EXPR headers "${index} + 1")
  if(NOT entries EQUAL headers)
    string(APPEND failures "${variant}: lnav found ${entries} entries, the file has ${headers} headers\n")
  endif()
  # The demo's file must exercise what the format promises.
  list(REMOVE_DUPLICATES levels_seen)
  list(LENGTH levels_seen level_count)
  if(variant MATCHES "^crash-")
    if(NOT continuations EQUAL 0)
      string(APPEND failures "${variant}: a line of the crash report lacks the usual header\n")
    endif()
  elseif(level_count LESS 4 OR continuations EQUAL 0)
    string(APPEND failures "${variant}: the trace file lacks a level (${levels_seen}) or a continuation line\n")
  endif()
  if(variant MATCHES "^fields-" AND threads_seen EQUAL 0 OR NOT variant MATCHES "^fields-" AND threads_seen GREATER 0)
    string(APPEND failures "${variant}: ${threads_seen} headers with a thread\n")
  endif()
  message(STATUS "${variant}: ${line_number} lines, ${headers} entries, ${continuations} continuation lines")
endforeach()

if(failures)
  message(FATAL_ERROR "lnav and the trace files disagree:\n${failures}")
endif()
