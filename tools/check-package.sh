#!/bin/sh
# Checks the Debian package the way a new user meets it, with installed files
# only: lintian rates it (0 errors; what it warns about and is meant so is in
# the package's overrides, with the reasons), apt installs it without
# recommended packages, q9image builds an image from the installed loader
# and example payloads, the installed runner boots it on the emulated ZCU102
# (the stand-in kernel's verdict must be PASS with exit status 0), every path
# the installed guides and manual pages name exists, and the guide's
# walk-through runs: the example kernel built and booted with
# `q9boot-qemu --kernel`, two commands (tools/check-installed-docs.py).
#
#   tools/check-package.sh PACKAGE.deb
#       on this machine (a fresh bookworm, as root), or
#   tools/check-package.sh --chroot DIR PACKAGE.deb
#       in a minimal bookworm made in DIR with debootstrap (made once, kept;
#       needs debootstrap and the network, run as root).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# lintian runs where the package was made (tools/packages.txt has it), before
# the package goes into the minimal system.
rate() {
  echo "check-package: lintian $(basename "$1")" >&2
  lintian --fail-on error --display-info "$1" >&2 || {
    echo "check-package: failed: lintian reports errors" >&2
    exit 1
  }
}

if [ "${1:-}" = "--chroot" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --chroot DIR PACKAGE.deb" >&2; exit 2; }
  root=$2
  deb=$3
  rate "$deb"
  if [ ! -x "$root/bin/sh" ]; then
    echo "check-package: making a minimal bookworm in $root" >&2
    debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.debootstrap.log" 2>&1 ||
      { cat "$root.debootstrap.log" >&2; exit 1; }
  fi
  mkdir -p "$root/tmp/q9-check"
  cp "$deb" "$0" "$here/check-installed-docs.py" "$root/tmp/q9-check/"
  mounted=
  cleanup() { for m in $mounted; do umount "$m" || true; done; }
  trap cleanup EXIT
  for m in proc dev sys; do
    if ! mountpoint -q "$root/$m"; then
      case $m in
        proc) mount -t proc proc "$root/proc" ;;
        dev) mount --bind /dev "$root/dev" ;;
        sys) mount -t sysfs sys "$root/sys" ;;
      esac
      mounted="$root/$m $mounted"
    fi
  done
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
    chroot "$root" /bin/sh "/tmp/q9-check/$(basename "$0")" --rated "/tmp/q9-check/$(basename "$deb")"
  exit $?
fi

# --rated: lintian has run already (the outer call, outside the chroot).
rated=
if [ "${1:-}" = "--rated" ]; then rated=yes; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb | --chroot DIR PACKAGE.deb" >&2; exit 2; }
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -n "$rated" ] || rate "$deb"
log=$(mktemp)
step() {
  what=$1
  shift
  echo "check-package: $what" >&2
  if ! "$@" >"$log" 2>&1; then
    echo "check-package: failed: $what; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
}

step "updating the package lists" apt-get update
# What the README tells: the zcu102 board needs no recommended package.
step "installing $(basename "$deb") without recommended packages" \
  env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb"
version=$(cat /usr/lib/q9boot/VERSION)
echo "check-package: installed q9boot $version" >&2

work=$(mktemp -d)
cd /usr/lib/q9boot/examples/zcu102
step "building an image from the installed example payloads" \
  q9image build -o "$work/my.efi" --loader /usr/lib/q9boot/bootstrap.efi \
  --kernel kernel.elf --pager root-pager.elf --roottask root-task.elf
q9image list "$work/my.efi" | tail -n 1

if ! command -v q9boot-qemu >/dev/null 2>&1; then
  echo "check-package: the package installed no runner q9boot-qemu" >&2
  exit 1
fi
echo "check-package: booting it with the installed runner ($(q9boot-qemu --version))" >&2
status=0
q9boot-qemu "$work/my.efi" --timeout 120 >"$work/console.log" 2>&1 || status=$?
verdict=$(grep -a "standin: verdict:" "$work/console.log" || true)
echo "check-package: ${verdict:-no verdict}; exit status $status" >&2
if [ "$status" -ne 0 ] || ! echo "$verdict" | grep -q PASS; then
  cat "$work/console.log" >&2
  exit 1
fi
# What the guides ask for beyond that: make and the cross compiler for the
# walk-through, the virt boards' firmwares (recommended; the guides name
# their files) and man-db for the manual pages (recommended).
step "installing make, gcc-aarch64-linux-gnu, u-boot-qemu, qemu-efi-aarch64 and man-db" \
  env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  make gcc-aarch64-linux-gnu u-boot-qemu qemu-efi-aarch64 man-db
for page in q9image q9boot-qemu "7 q9boot"; do
  # shellcheck disable=SC2086 # the section and the name are two words
  step "man $page" sh -c "man -P cat $page >/dev/null"
done
docs=$(dirname "$0")/check-installed-docs.py
[ -f "$docs" ] || docs=$here/check-installed-docs.py
echo "check-package: the installed guides and manual pages, and the guide's walk-through" >&2
python3 "$docs" / --run >&2 || { echo "check-package: failed: the installed documentation" >&2; exit 1; }
echo "check-package: PASS" >&2
