# Binary packages of what `cmake --install` installs: `cpack` in a build tree
# writes a Debian package and a .tar.gz beside it.
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME kelmatlogger)  # Debian package names are lower case
set(CPACK_PACKAGE_VENDOR "The KelMatLogger developers")
set(CPACK_PACKAGE_CONTACT "The KelMatLogger developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "kelmatlogger-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
# The tarball unpacks into one directory of its own, a prefix to use as it is.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# The .deb installs under /usr. dpkg-shlibdeps (from dpkg-dev) derives the
# C and C++ runtime dependencies from the binaries themselves.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
