# Builds the consumer project against the installed prefix with
# find_package(), runs it and checks what it printed.
file(REMOVE_RECURSE "${KELMAT_WORK_DIR}")
set(prefix "${KELMAT_PREFIX}")

set(flags "${KELMAT_CXX_FLAGS}")
if(KELMAT_SANITIZE)
  string(APPEND flags " -fsanitize=address,undefined -fno-sanitize-recover=all")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${KELMAT_CONSUMER_SOURCE}" -B "${KELMAT_WORK_DIR}/build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_BUILD_RPATH=${prefix}/${KELMAT_LIBDIR}" "-DCMAKE_TOOLCHAIN_FILE=${KELMAT_TOOLCHAIN_FILE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed:\n${log}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${KELMAT_WORK_DIR}/build"
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer failed:\n${log}")
endif()

# Windows finds the installed DLLs beside the program; its standard output is
# text, with CR LF for each line feed.
if(KELMAT_EXECUTABLE_SUFFIX STREQUAL ".exe")
  file(GLOB dlls "${prefix}/${KELMAT_BINDIR}/*.dll")
  file(COPY ${dlls} DESTINATION "${KELMAT_WORK_DIR}/build")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env MAT_NO_TIME_TRACE=1
    ${KELMAT_EMULATOR} "${KELMAT_WORK_DIR}/build/consumer${KELMAT_EXECUTABLE_SUFFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
set(expected "[][ERROR][MAT_VISU][main.cpp:22] : from the installed package\nMAT_VISU\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "consumer exited ${rc}\nstdout:\n${out}\nstderr:\n${err}\nexpected:\n${expected}")
endif()
