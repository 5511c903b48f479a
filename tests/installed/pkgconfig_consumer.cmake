# Builds a consumer with nothing but what `pkg-config --cflags --libs` gives
# for the installed prefix, runs it and compares its output byte for byte.
find_program(pkg_config NAMES pkg-config pkgconf)
if(NOT pkg_config)
  message(FATAL_ERROR "pkg-config not found; scripts/deps/20-lnav.sh installs it")
endif()
# Only the prefix under test: a kelmatlogger.pc installed elsewhere on the
# machine must not be found instead.
set(ENV{PKG_CONFIG_LIBDIR} "${KELMAT_PREFIX}/${KELMAT_LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

function(pkg_config_query out)
  execute_process(COMMAND "${pkg_config}" ${ARGN} kelmatlogger
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} kelmatlogger failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

pkg_config_query(version --modversion)
pkg_config_query(flags --cflags --libs)
pkg_config_query(libdir --variable=libdir)
# The flags name the prefix chosen at install time, not the configured one.
set(expected_flags
  "-I${KELMAT_PREFIX}/${KELMAT_INCLUDEDIR}/KelMatLogger -L${KELMAT_PREFIX}/${KELMAT_LIBDIR} -lKelMatLogger")
if(NOT version STREQUAL KELMAT_VERSION OR NOT flags STREQUAL expected_flags)
  message(FATAL_ERROR "pkg-config gave version '${version}' and flags '${flags}'\n"
    "expected '${KELMAT_VERSION}' and '${expected_flags}'")
endif()

file(REMOVE_RECURSE "${KELMAT_WORK_DIR}")
file(MAKE_DIRECTORY "${KELMAT_WORK_DIR}")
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
