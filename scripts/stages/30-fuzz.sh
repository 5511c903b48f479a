#!/usr/bin/env bash
# Builds the libFuzzer target and runs it for a bounded time (60 s, or
# KELMAT_FUZZ_SECONDS) from the committed seed corpus. Any crash, leak,
# sanitizer report, time-out or broken invariant fails the stage; the input
# that caused it is left in build/fuzz/ (crash-*, leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/jobs.sh

build=build/fuzz
seconds="${KELMAT_FUZZ_SECONDS:-60}"

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

# New inputs go to a scratch corpus; the committed seeds stay as they are.
rm -rf "$build/corpus"
mkdir -p "$build/corpus"
# Its progress lines and the dictionary it recommends go to a log of their
# own: thousands of lines, read only when the run fails.
log=build/logs/fuzzer.log
mkdir -p "$(dirname "$log")"
# The fuzzer writes ASan's report itself; abort_on_error would hide it. No
# memory-watching thread (-rss_limit_mb=0): the model predicts the bytes of a
# process with one thread, where text reaches its target as it is written.
if ! ASAN_OPTIONS="detect_leaks=1" \
  "$build/trace_fuzzer" -max_total_time="$seconds" -max_len=2048 -timeout=20 \
  -rss_limit_mb=0 -print_final_stats=1 -artifact_prefix="$build/" \
  "$build/corpus" fuzz/corpus >"$log" 2>&1; then
  echo "the fuzzer failed; the end of $log:"
  tail -n 60 "$log"
  exit 1
fi
echo "fuzzed for $seconds s: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" |
  grep -o '[0-9]*$') inputs run, $(find "$build/corpus" -type f | wc -l) new in the corpus (log: $log)"
