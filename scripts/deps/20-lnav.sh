#!/usr/bin/env bash
# lnav, for the test of the trace format, and pkg-config, for the test of the
# installed kelmatlogger.pc.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
missing=()
command -v lnav >/dev/null || missing+=(lnav)
command -v pkg-config >/dev/null || missing+=(pkg-config)
kelmat_install "${missing[@]}"
