#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: libvorn's ABI (its exported functions and variables, the public records they
# take, and the exported operations of its two classes, whose own layout is private) is the
# one recorded in the checked-in baseline; abidiff reports any difference, an addition
# included.
# Usage: abi_test.sh check|update LIBRARY BASELINE SKIP_REASON HEADER_DIR...
#   check   compares LIBRARY with BASELINE (exit 77, skipped, when SKIP_REASON is not empty or
#           abigail-tools is missing)
#   update  rewrites BASELINE from LIBRARY
set -uo pipefail
mode=$1 library=$2 baseline=$3 skip=$4
shift 4
headers=()
for dir in "$@"; do headers+=(--headers-dir "$dir"); done
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  echo "skipped: no abidw and abidiff here (Debian package abigail-tools)"
  exit 77
fi
dump() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
    --drop-private-types "${headers[@]}" "$library"
}
if [ "$mode" = update ]; then
  dump >"$baseline" && echo "wrote $baseline from $library"
  exit
fi
if [ -n "$skip" ]; then
  echo "skipped: $skip"
  exit 77
fi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
dump >"$current" || exit 1
if abidiff "$baseline" "$current"; then
  echo "the ABI of $library is the one recorded in $baseline"
  exit 0
fi
cat <<TEXT

The ABI of $library differs from the one recorded in $baseline (report above).
If the change is deliberate, record it and commit the new baseline with the change:
  cmake --build --preset default --target vorn_abi_baseline
and note it in CHANGELOG.md; a change that breaks existing clients also needs a new major
version (the soname's number).
TEXT
exit 1
