#!/usr/bin/env bash
# The same suite built with AddressSanitizer and UBSan (preset "asan"): any
# report, leaks included, fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/jobs.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cmake --workflow --preset asan
