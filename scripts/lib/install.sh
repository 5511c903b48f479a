# Sourced by scripts/deps/*.sh: one way to install Debian packages, whoever
# runs the scripts.
#
# kelmat_install [--no-install-recommends] PACKAGE...
# Installs the packages named, if any, with apt-get: directly as root,
# otherwise through sudo; without either it fails, naming the packages so
# that someone with the rights can install them.
kelmat_install() {
  local options=(-y -q)
  if [ "${1:-}" = --no-install-recommends ]; then
    options+=(--no-install-recommends)
    shift
  fi
  [ $# -gt 0 ] || return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "missing packages: $*" >&2
      echo "run this as root, or install them: apt-get install $*" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  echo "installing: $*"
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${options[@]}" "$@"
}
