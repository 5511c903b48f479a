#!/usr/bin/env bash
# clang 14 with its sanitizer and libFuzzer runtimes, for the fuzz stage.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
missing=()
command -v clang++-14 >/dev/null || missing+=(clang-14)
compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null ||
  missing+=(libclang-rt-14-dev)
kelmat_install "${missing[@]}"
