#!/usr/bin/env bash
# The thread tests again, with the library and the test programs built with
# ThreadSanitizer: any data race fails them (halt_on_error).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/jobs.sh
cmake --workflow --preset tsan
