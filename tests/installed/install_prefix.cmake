# Installs the build tree into a fresh prefix, as a user would, for the tests
# of the installed program, pkg-config file and lnav format.
file(REMOVE_RECURSE "${KELMAT_PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${KELMAT_BUILD_DIR}" --prefix "${KELMAT_PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${log}")
endif()
