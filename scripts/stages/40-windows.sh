#!/usr/bin/env bash
# The Windows suite: KelMatLogger.dll, the tests and the drivers cross-built
# with MinGW-w64 (preset "mingw") and the whole test suite run under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/jobs.sh
root="$PWD"

toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
gtest_prefix="$root/build/mingw-googletest"
export WINEPREFIX="$root/build/wine"
export WINEDEBUG=-all
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# GoogleTest from Debian's sources, built with the same toolchain and kept
# until the sources or the toolchain change.
stamp="$(dpkg-query -W -f '${Version}' googletest) $(sha1sum "$toolchain" | cut -d' ' -f1)"
if [ "$(cat "$gtest_prefix/.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "--- GoogleTest for Windows"
  rm -rf "$gtest_prefix" "$root/build/mingw-googletest-build"
  cmake -S /usr/src/googletest -B "$root/build/mingw-googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
  cmake --build "$root/build/mingw-googletest-build" >/dev/null
  cmake --install "$root/build/mingw-googletest-build" >/dev/null
  echo "$stamp" >"$gtest_prefix/.stamp"
fi

# One Wine prefix, made once and reused by every test process.
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  echo "--- Wine prefix"
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
fi

cmake --workflow --preset mingw
# Let the Wine server of this prefix finish before the next stage.
"$wineserver" -w
