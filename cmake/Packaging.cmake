# pkg-config file and log-viewer format, installed with the library; and the
# tests that use the installed prefix the way a user does.

if(KELMAT_INSTALL)
  # kelmatlogger.pc must name the prefix the package is installed into, which
  # `cmake --install --prefix` may choose long after configuring; so the file is
  # written at install time. Relative install directories hang off ${prefix}.
  foreach(kelmat_dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kelmat_dir}}")
      set(KELMAT_PC_${kelmat_dir} "${CMAKE_INSTALL_${kelmat_dir}}")
    else()
      set(KELMAT_PC_${kelmat_dir} "\${prefix}/${CMAKE_INSTALL_${kelmat_dir}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(kelmat_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  else()
    set(kelmat_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  endif()
  set(KELMAT_PC_PREFIX "@KELMAT_PC_PREFIX@")  # kept for the install step
  configure_file(cmake/kelmatlogger.pc.in "${PROJECT_BINARY_DIR}/pkgconfig/kelmatlogger.pc.in" @ONLY)
  # One scratch file per prefix: installs into several prefixes may run at once.
  install(CODE "
    set(KELMAT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 kelmat_pc_key \"\${CMAKE_INSTALL_PREFIX}\")
    set(kelmat_pc \"${PROJECT_BINARY_DIR}/pkgconfig/\${kelmat_pc_key}/kelmatlogger.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/kelmatlogger.pc.in\" \"\${kelmat_pc}\" @ONLY)
    file(INSTALL DESTINATION \"${kelmat_pc_destination}\" TYPE FILE FILES \"\${kelmat_pc}\")
  ")

  # Laid out as an lnav configuration directory: `lnav -I <prefix>/share/lnav`
  # finds the format, and `lnav -i` installs it for good.
  set(KELMAT_LNAV_FORMAT_DIR "${CMAKE_INSTALL_DATADIR}/lnav/formats/kelmatlogger")
  install(FILES share/lnav/kelmattrace.json DESTINATION "${KELMAT_LNAV_FORMAT_DIR}")
endif()

if(KELMAT_BUILD_TESTS AND KELMAT_INSTALL AND NOT WIN32)
  # One installed prefix, shared by the tests of what a user installs.
  set(KELMAT_TEST_PREFIX "${PROJECT_BINARY_DIR}/kelmat-test-prefix")
  set(KELMAT_TEST_CLEAN_ENV
    "KelMatTrace=unset:" "KelMatTraceLvl=unset:" "KelMatTraceOut=unset:" "MAT_NO_TIME_TRACE=unset:")
  add_test(NAME install_test_prefix
    COMMAND "${CMAKE_COMMAND}"
      "-DKELMAT_BUILD_DIR=${PROJECT_BINARY_DIR}" "-DKELMAT_PREFIX=${KELMAT_TEST_PREFIX}"
      -P "${PROJECT_SOURCE_DIR}/tests/installed/install_prefix.cmake")
  set_tests_properties(install_test_prefix PROPERTIES FIXTURES_SETUP kelmat_installed)

  add_test(NAME pkgconfig_consumer
    COMMAND "${CMAKE_COMMAND}"
      "-DKELMAT_PREFIX=${KELMAT_TEST_PREFIX}"
      "-DKELMAT_LIBDIR=${CMAKE_INSTALL_LIBDIR}"
      "-DKELMAT_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}"
      "-DKELMAT_VERSION=${PROJECT_VERSION}"
      "-DKELMAT_CXX=${CMAKE_CXX_COMPILER}"
      "-DKELMAT_SANITIZE=${KELMAT_SANITIZE}"
      "-DKELMAT_CONSUMER_SOURCE=${PROJECT_SOURCE_DIR}/tests/installed/pkgconfig_main.cpp"
      "-DKELMAT_WORK_DIR=${PROJECT_BINARY_DIR}/pkgconfig-work"
      -P "${PROJECT_SOURCE_DIR}/tests/installed/pkgconfig_consumer.cmake")
  set_tests_properties(pkgconfig_consumer PROPERTIES
    FIXTURES_REQUIRED kelmat_installed
    ENVIRONMENT_MODIFICATION "${KELMAT_TEST_CLEAN_ENV}")

  # The format, in the real lnav, on the trace file the demo writes.
  if(KELMAT_BUILD_EXAMPLES AND EXISTS "${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt")
    add_test(NAME lnav_format
      COMMAND "${CMAKE_COMMAND}"
        "-DKELMAT_LNAV_CONFIG=${KELMAT_TEST_PREFIX}/${CMAKE_INSTALL_DATADIR}/lnav"
        "-DKELMAT_WRITER=$<TARGET_FILE:kelmat_demo>"
        "-DKELMAT_WORK_DIR=${PROJECT_BINARY_DIR}/lnav-work"
        -P "${PROJECT_SOURCE_DIR}/tests/installed/lnav_format.cmake")
    set_tests_properties(lnav_format PROPERTIES
      FIXTURES_REQUIRED kelmat_installed
      ENVIRONMENT_MODIFICATION "${KELMAT_TEST_CLEAN_ENV}")
  endif()
endif()
