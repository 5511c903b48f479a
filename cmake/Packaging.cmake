# pkg-config file and log-viewer format, installed with the library.

if(KELMAT_INSTALL)
  # kelmatlogger.pc finds the prefix from where it lies (${pcfiledir}), so the
  # installed tree may be moved, or installed with `cmake --install --prefix`,
  # and still name itself. Install directories given as absolute paths are not
  # under the prefix and are written as they are.
  file(RELATIVE_PATH KELMAT_PC_TO_PREFIX
    "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KELMAT_PC_TO_PREFIX "${KELMAT_PC_TO_PREFIX}")
  foreach(kelmat_dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kelmat_dir}}")
      set(KELMAT_PC_${kelmat_dir} "${CMAKE_INSTALL_${kelmat_dir}}")
    else()
      set(KELMAT_PC_${kelmat_dir} "\${prefix}/${CMAKE_INSTALL_${kelmat_dir}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KELMAT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    set(KELMAT_PC_PREFIX "\${pcfiledir}/${KELMAT_PC_TO_PREFIX}")
  endif()
  configure_file(cmake/kelmatlogger.pc.in "${PROJECT_BINARY_DIR}/kelmatlogger.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/kelmatlogger.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

  # Laid out as an lnav configuration directory: `lnav -I <prefix>/share/lnav`
  # finds the format, and `lnav -i` installs it for good.
  set(KELMAT_LNAV_FORMAT_DIR "${CMAKE_INSTALL_DATADIR}/lnav/formats/kelmatlogger")
  install(FILES share/lnav/kelmattrace.json DESTINATION "${KELMAT_LNAV_FORMAT_DIR}")
endif()
