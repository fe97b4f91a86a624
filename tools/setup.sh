#!/usr/bin/env bash
# Installs what tools/packages.txt lists and this machine lacks. Idempotent:
# does nothing when every package is already installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list="$here/packages.txt"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

arches=() pkgs=()
while read -r line; do
  line=${line%%#*}; line=${line// /}
  [ -n "$line" ] || continue
  case "$line" in
    arch:*) arches+=("${line#arch:}") ;;
    *) pkgs+=("$line") ;;
  esac
done < "$list"

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
for a in "${arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || "${sudo_cmd[@]}" dpkg --add-architecture "$a"
done
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
