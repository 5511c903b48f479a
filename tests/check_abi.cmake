# The library's ABI against the description kept in the repository
# (abi/KelMatLogger.abi): abidw describes the library just built, limited to
# the types of the exported headers, and abidiff compares the two. Any
# difference fails, naming it. A change meant to be made comes with its new
# description, written by scripts/update-abi, in the same commit.
#
#   cmake -DKELMAT_LIBRARY=... -DKELMAT_SOURCE=... -DKELMAT_ABIDW=... -DKELMAT_ABIDIFF=...
#         -DKELMAT_OUT=... -P check_abi.cmake
# The description names the sources relative to the checkout (@SOURCE@).
file(READ "${KELMAT_SOURCE}/abi/KelMatLogger.abi" kept)
string(REPLACE "@SOURCE@/" "${KELMAT_SOURCE}/" kept "${kept}")
set(reference "${KELMAT_OUT}.reference")
file(WRITE "${reference}" "${kept}")
execute_process(
  COMMAND "${KELMAT_ABIDW}" --no-corpus-path --headers-dir "${KELMAT_SOURCE}/include"
          --headers-dir "${KELMAT_SOURCE}/host" --out-file "${KELMAT_OUT}" "${KELMAT_LIBRARY}"
  RESULT_VARIABLE described)
if(NOT described EQUAL 0)
  message(FATAL_ERROR "abidw could not describe ${KELMAT_LIBRARY}")
endif()
execute_process(
  COMMAND "${KELMAT_ABIDIFF}" --headers-dir1 "${KELMAT_SOURCE}/include"
          --headers-dir2 "${KELMAT_SOURCE}/include" "${reference}" "${KELMAT_OUT}"
  RESULT_VARIABLE compared OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT compared EQUAL 0)
  message(FATAL_ERROR "The ABI differs from abi/KelMatLogger.abi (abidiff ${compared}):\n${report}\n"
                      "If the change is meant, run scripts/update-abi and commit the new description.")
endif()
message(STATUS "ABI unchanged")
