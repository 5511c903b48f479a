#!/usr/bin/env bash
# The compiler, CMake and GoogleTest the builds need, and the formatter and
# linter of the format stage.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || command -v ninja >/dev/null || missing+=(make)
# Debian puts GTest's CMake package under the multiarch directory of the host.
compgen -G "/usr/lib/*/cmake/GTest/GTestConfig.cmake" >/dev/null ||
  [ -e /usr/lib/cmake/GTest/GTestConfig.cmake ] || missing+=(libgtest-dev libgmock-dev)
command -v clang-format-14 >/dev/null || missing+=(clang-format-14)
command -v clang-tidy-14 >/dev/null || missing+=(clang-tidy-14)
kelmat_install "${missing[@]}"
