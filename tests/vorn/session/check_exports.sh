#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that libvorn exports exactly the names of its version script, C names unmangled, and
# that it needs the platform library.
# Usage: check_exports.sh LIBRARY VERSION_SCRIPT NM READELF CXXFILT
set -euo pipefail
export LC_ALL=C
lib=$1 map=$2 nm=$3 readelf=$4 cxxfilt=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The names between "global:" and "local:", comments dropped, quotes and semicolons stripped.
sed -e 's#/\*.*\*/##' "$map" | sed -n '/global:/,/local:/p' |
  grep -v -E 'global:|local:|extern "C\+\+"|^[[:space:]]*};?[[:space:]]*$' |
  sed -E 's/^[[:space:]]*"?//; s/"?;[[:space:]]*$//' | grep -v '^$' | sort -u >"$work/listed"
nodes=$(grep -o -E '^[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*\{' "$map" | tr -d '{ \t')

# Defined dynamic symbols, without version suffixes and version nodes, demangled.
"$nm" -D --defined-only --format=posix "$lib" | awk '{print $1}' | sed -E 's/@.*$//' |
  grep -v -x -F "$nodes" | "$cxxfilt" | sort -u >"$work/exported"

status=0
if [ ! -s "$work/listed" ]; then
  echo "no names found in $map"
  status=1
fi
extra=$(comm -13 "$work/listed" "$work/exported")
missing=$(comm -23 "$work/listed" "$work/exported")
if [ -n "$extra" ]; then
  printf 'exported but not in the version script:\n%s\n' "$extra"
  status=1
fi
if [ -n "$missing" ]; then
  printf 'in the version script but not exported:\n%s\n' "$missing"
  status=1
fi

needed=$("$readelf" -d "$lib" | sed -n -E 's/.*\(NEEDED\).*\[(.*)\].*/\1/p')
if ! grep -q -x -F 'libvorn_platform.so.1' <<<"$needed"; then
  printf 'libvorn_platform.so.1 is not NEEDED; NEEDED:\n%s\n' "$needed"
  status=1
fi
if grep -q 'vorn_model' <<<"$needed"; then
  echo "libvorn needs the driver model"
  status=1
fi

[ "$status" -eq 0 ] && echo "$(wc -l <"$work/exported") exported names match $map"
exit "$status"
