#!/usr/bin/env bash
# The plain build (preset "default"): configure, build, every test.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset default
