# Configures, builds and installs the subproject consumer (KELMAT_MODE:
# add_subdirectory or fetchcontent) and checks that the library leaves the
# consumer's build type alone, builds none of its own tests or demo, and
# installs nothing unless KELMAT_INSTALL is on.
cmake_policy(VERSION 3.25)  # IN_LIST
set(work "${KELMAT_WORK_DIR}")
file(REMOVE_RECURSE "${work}")
set(failures "")

include("${CMAKE_CURRENT_LIST_DIR}/../support/ConsumerSteps.cmake")

function(configure build)
  kelmat_run("configuring ${build}" "${CMAKE_COMMAND}" -S "${KELMAT_CONSUMER_SOURCE}" -B "${work}/${build}"
    "-DCMAKE_CXX_COMPILER=${KELMAT_CXX}" "-DKELMAT_CONSUMER_MODE=${KELMAT_MODE}"
    "-DKELMAT_SOURCE_DIR=${KELMAT_SOURCE_DIR}"
    # A FetchContent dependency must not be looked for elsewhere first.
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON ${ARGN})
endfunction()

# The files a prefix holds, relative to it, sorted.
function(installed_files prefix out)
  file(GLOB_RECURSE files RELATIVE "${prefix}" "${prefix}/*")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The build type: Debug stays Debug, none stays none.
foreach(type Debug "")
  set(build "type-${type}")
  set(choice "")
  if(type)
    set(choice "-DCMAKE_BUILD_TYPE=${type}")
  endif()
  configure(${build} ${choice})
  file(READ "${work}/${build}/build-type.txt" seen)
  set(expected "before=${type};after=${type};cached=${type}")
  if(NOT seen STREQUAL expected)
    string(APPEND failures "build type '${type}': the consumer saw ${seen}, expected ${expected}\n")
  endif()
endforeach()

# Built and run; nothing of ours installed by default.
set(build "type-Debug")
kelmat_run("building" "${CMAKE_COMMAND}" --build "${work}/${build}" -j 8)
kelmat_expect_trace("${work}/${build}/consumer"
  "[][INFO][MAT_VISU][main.cpp:8] : built as a subproject, ${KELMAT_VERSION}\n")
file(GLOB_RECURSE own_programs "${work}/${build}/kelmat_tests" "${work}/${build}/*/kelmat_tests"
  "${work}/${build}/*/kelmat_demo")
if(own_programs)
  string(APPEND failures "the library built its own tests or demo: ${own_programs}\n")
endif()
kelmat_run("installing" "${CMAKE_COMMAND}" --install "${work}/${build}" --prefix "${work}/prefix-default")
installed_files("${work}/prefix-default" files)
if(NOT files STREQUAL "bin/consumer")
  string(APPEND failures "without KELMAT_INSTALL the install holds [${files}], expected [bin/consumer]\n")
endif()

# With KELMAT_INSTALL the library is installed with the consumer.
configure(${build} -DKELMAT_INSTALL=ON)
kelmat_run("building with KELMAT_INSTALL" "${CMAKE_COMMAND}" --build "${work}/${build}" -j 8)
kelmat_run("installing with KELMAT_INSTALL" "${CMAKE_COMMAND}" --install "${work}/${build}"
  --prefix "${work}/prefix-install")
installed_files("${work}/prefix-install" files)
foreach(wanted bin/consumer include/KelMatLogger/KelMatTrace.h include/KelMatLogger/KelMatLoggerVersion.h
    lib/cmake/KelMatLogger/KelMatLoggerConfig.cmake lib/libKelMatLogger.so)
  if(NOT wanted IN_LIST files)
    string(APPEND failures "with KELMAT_INSTALL=ON, ${wanted} is not installed\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${KELMAT_MODE}:\n${failures}")
endif()
