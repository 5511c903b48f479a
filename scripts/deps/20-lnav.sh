#!/usr/bin/env bash
# lnav, for the test of the trace format, and pkg-config, for the test of the
# installed kelmatlogger.pc.
set -euo pipefail
missing=()
command -v lnav >/dev/null || missing+=(lnav)
command -v pkg-config >/dev/null || missing+=(pkg-config)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
