# Builds a consumer with nothing but what `pkg-config --cflags --libs` gives
# for the installed prefix, runs it and compares its output byte for byte.
find_program(pkg_config NAMES pkg-config pkgconf)
if(NOT pkg_config)
  message(FATAL_ERROR "pkg-config not found; scripts/deps/20-lnav.sh installs it")
endif()

# pkg_config_query(<out> <prefix> <args>...): asks about the kelmatlogger.pc
# of <prefix> only; one installed elsewhere on the machine must not answer.
function(pkg_config_query out prefix)
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${KELMAT_LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND "${pkg_config}" ${ARGN} kelmatlogger
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} kelmatlogger failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# check_flags(<prefix> <flags>): the flags name <prefix>, wherever the
# package was configured for. The file finds its prefix from where it lies,
# so the paths climb out of its directory ("lib/pkgconfig/../..") and are
# compared once normalised.
function(check_flags prefix flags)
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  set(normal_flags "")
  foreach(flag IN LISTS flag_list)
    if(flag MATCHES "^(-[IL])(/.*)$")
      set(option "${CMAKE_MATCH_1}")
      cmake_path(NORMAL_PATH CMAKE_MATCH_2 OUTPUT_VARIABLE path)
      string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
      set(flag "${option}${path}")
    endif()
    list(APPEND normal_flags "${flag}")
  endforeach()
  list(JOIN normal_flags " " normal_flags)
  set(expected "-I${prefix}/${KELMAT_INCLUDEDIR}/KelMatLogger -L${prefix}/${KELMAT_LIBDIR} -lKelMatLogger")
  if(NOT normal_flags STREQUAL expected)
    message(FATAL_ERROR "pkg-config gave the flags '${flags}'\nexpected '${expected}'")
  endif()
endfunction()

pkg_config_query(version "${KELMAT_PREFIX}" --modversion)
if(NOT version STREQUAL KELMAT_VERSION)
  message(FATAL_ERROR "pkg-config gave version '${version}', expected '${KELMAT_VERSION}'")
endif()
pkg_config_query(flags "${KELMAT_PREFIX}" --cflags --libs)
pkg_config_query(libdir "${KELMAT_PREFIX}" --variable=libdir)
check_flags("${KELMAT_PREFIX}" "${flags}")

# A copy of the installed tree elsewhere names the copy.
file(REMOVE_RECURSE "${KELMAT_WORK_DIR}")
set(moved "${KELMAT_WORK_DIR}/moved")
file(MAKE_DIRECTORY "${moved}/${KELMAT_LIBDIR}")
file(COPY "${KELMAT_PREFIX}/${KELMAT_LIBDIR}/pkgconfig" DESTINATION "${moved}/${KELMAT_LIBDIR}")
pkg_config_query(moved_flags "${moved}" --cflags --libs)
check_flags("${moved}" "${moved_flags}")

separate_arguments(flag_list UNIX_COMMAND "${flags}")
set(sanitize "")
if(KELMAT_SANITIZE)
  set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
set(consumer "${KELMAT_WORK_DIR}/consumer")
execute_process(COMMAND "${KELMAT_CXX}" -std=c++17 ${sanitize} "${KELMAT_CONSUMER_SOURCE}"
    ${flag_list} "-Wl,-rpath,${libdir}" -o "${consumer}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer with '${flags}' failed:\n${log}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env KelMatTrace=1 MAT_NO_TIME_TRACE=1 "${consumer}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "[][INFO][MAT_VISU][pkgconfig_main.cpp:7] : built with pkg-config\n"
             "[][WARNING][MAT_CACHE][pkgconfig_main.cpp:9] : gated statement 42\n")
string(CONCAT expected ${expected})
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "consumer exited ${rc}\nstdout:\n${out}\nstderr:\n${err}\nexpected:\n${expected}")
endif()
