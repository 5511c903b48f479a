#!/usr/bin/env bash
# dpkg-shlibdeps, which cpack runs to derive the .deb's dependencies; dpkg-deb,
# which the package test unpacks it with, comes with dpkg itself.
set -euo pipefail
if ! command -v dpkg-shlibdeps >/dev/null; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q dpkg-dev
fi
