# Makes the packages with cpack, unpacks the .deb with dpkg-deb into a
# scratch root, and builds and runs a consumer against it twice: found with
# find_package, and compiled with the flags pkg-config gives.
set(work "${KELMAT_WORK_DIR}")
file(REMOVE_RECURSE "${work}")
set(root "${work}/root")

include("${CMAKE_CURRENT_LIST_DIR}/../support/ConsumerSteps.cmake")
set(expected "[][INFO][MAT_VISU][main.cpp:8] : from the package, ${KELMAT_VERSION}\n")

kelmat_run("cpack" "${KELMAT_CPACK}" --config "${KELMAT_BUILD_DIR}/CPackConfig.cmake" -B "${work}/packages")
file(GLOB debs "${work}/packages/*.deb")
file(GLOB tarballs "${work}/packages/*.tar.gz")
list(LENGTH debs deb_count)
list(LENGTH tarballs tarball_count)
if(NOT deb_count EQUAL 1 OR NOT tarball_count EQUAL 1)
  message(FATAL_ERROR "cpack made [${debs}] and [${tarballs}], expected one .deb and one .tar.gz")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${tarballs}" OUTPUT_VARIABLE listing)
if(NOT listing MATCHES "/include/KelMatLogger/KelMatTrace.h\n" OR NOT listing MATCHES "/bin/kelmattrace\n")
  message(FATAL_ERROR "the tarball lacks the headers or kelmattrace:\n${listing}")
endif()

kelmat_run("dpkg-deb -x" dpkg-deb -x "${debs}" "${root}")
set(prefix "${root}/usr")

kelmat_run("configuring the find_package consumer" "${CMAKE_COMMAND}" -S "${KELMAT_CONSUMER_SOURCE}"
  -B "${work}/cmake-consumer" "-DCMAKE_CXX_COMPILER=${KELMAT_CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
kelmat_run("building the find_package consumer" "${CMAKE_COMMAND}" --build "${work}/cmake-consumer")
kelmat_expect_trace("${work}/cmake-consumer/consumer" "${expected}")

# The .pc file says prefix=/usr; --define-prefix takes the prefix from where
# the file lies, as for any package unpacked somewhere else.
find_program(pkg_config NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND "${pkg_config}" --define-prefix --cflags --libs kelmatlogger
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT flags STREQUAL "-I${prefix}/include/KelMatLogger -L${prefix}/lib -lKelMatLogger")
  message(FATAL_ERROR "pkg-config gave [${flags}] (${rc}) ${err}")
endif()
separate_arguments(flag_list UNIX_COMMAND "${flags}")
kelmat_run("building the pkg-config consumer" "${KELMAT_CXX}" -std=c++17 "${KELMAT_CONSUMER_SOURCE}/main.cpp"
  ${flag_list} "-Wl,-rpath,${prefix}/lib" -o "${work}/pkg-config-consumer")
kelmat_expect_trace("${work}/pkg-config-consumer" "${expected}")
