#!/usr/bin/env bash
# The Windows cross toolchain, Wine to run its programs, and GoogleTest's
# sources to build it for Windows.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
[ -e /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
kelmat_install --no-install-recommends "${missing[@]}"
