#!/bin/sh
# Installs what tools/packages.txt lists and this machine lacks, and does
# nothing when every package is there. Plain POSIX sh with what a minimal
# Debian has (dpkg, apt); as a user other than root it runs apt through sudo.
# apt's own output goes to a log that is shown only when a step fails: one
# line per step otherwise.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list=$here/packages.txt

arches=
packages=
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%%#*}
  set -f
  set -- $line  # drops the blanks
  set +f
  [ $# -gt 0 ] || continue
  case $1 in
    arch:*) arches="$arches ${1#arch:}" ;;
    *) packages="$packages $1" ;;
  esac
done < "$list"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=
count=0
for p in $packages; do
  if ! installed "$p"; then
    missing="$missing $p"
    count=$((count + 1))
  fi
done
[ -n "$missing" ] || exit 0

as_root=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: $count packages are missing:$missing" >&2
    echo "setup: run this as root, or install sudo" >&2
    exit 1
  fi
  as_root=sudo
fi

log=$(mktemp "${TMPDIR:-/tmp}/q9-setup.XXXXXX")
trap 'rm -f "$log"' EXIT

# One step: its line, its output into the log, the whole log when it fails.
step() {
  what=$1
  shift
  echo "setup: $what" >&2
  if ! "$@" >"$log" 2>&1; then
    echo "setup: failed: $what; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
}

for a in $arches; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    step "enabling the $a package architecture" $as_root dpkg --add-architecture "$a"
  fi
done
step "updating the package lists" $as_root apt-get update
# Recommended packages are left out: the list names everything the build needs.
step "installing $count packages:$missing" \
  $as_root env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 $missing
echo "setup: done" >&2
