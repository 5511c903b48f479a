#!/usr/bin/env bash
# The test program run once directly, every test in one process and in a
# random order, in the plain and the sanitizer build: each test must leave
# the process as it found it. CTest runs each test in a process of its own
# and would not notice one that does not. The seed is printed, so a failing
# order can be run again with --gtest_random_seed.
set -euo pipefail
cd "$(dirname "$0")/../.."

for build in default asan; do
  started=$(date +%s)
  log="build/${build}/shuffle.log"
  if ! build/"${build}"/tests/kelmat_tests --gtest_shuffle >"$log" 2>&1; then
    cat "$log"
    echo "--- ${build}: the tests fail when run together in one process (see above)"
    exit 1
  fi
  echo "--- ${build}: $(grep -o "seed of [0-9]*" "$log"), $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$log"), passed in $(($(date +%s) - started)) s"
done
