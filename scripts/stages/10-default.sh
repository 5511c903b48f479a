#!/usr/bin/env bash
# The plain build (preset "default"): configure, build, every test.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/jobs.sh
cmake --workflow --preset default
