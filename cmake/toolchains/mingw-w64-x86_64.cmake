# Cross build for 64-bit Windows with MinGW-w64 (Debian's posix-thread
# variant, g++-mingw-w64-x86-64-posix); the programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELMAT_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KELMAT_MINGW_TRIPLE}-gcc-posix ${KELMAT_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KELMAT_MINGW_TRIPLE}-g++-posix ${KELMAT_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KELMAT_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come from the target's sysroot and from the
# prefixes named by CMAKE_PREFIX_PATH (packages built for Windows), never from
# the build machine; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${KELMAT_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and test discovery run through Wine. The wine64 loader is used
# directly: the wine wrapper script asks for the 32-bit loader on every start.
find_program(KELMAT_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(KELMAT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KELMAT_WINE}")
endif()
