#!/usr/bin/env bash
# abidw and abidiff, which keep the library's ABI against abi/KelMatLogger.abi.
set -euo pipefail
source "$(dirname "$0")/../lib/install.sh"
if ! command -v abidiff >/dev/null; then
  kelmat_install --no-install-recommends abigail-tools
fi
