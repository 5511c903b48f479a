#!/usr/bin/env bash
# elfutils' libdw, which `kelmattrace symbolize` reads debugging information
# with; the default and sanitizer builds require it.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
missing=()
[ -e /usr/include/elfutils/libdwfl.h ] || missing+=(libdw-dev)
kelmat_install "${missing[@]}"
