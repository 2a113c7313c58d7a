#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: every loadable segment of the given ELF files is aligned to 16 KiB or more, so
# that they load on AArch64 kernels with 16 KiB pages.
# Usage: page_alignment_test.sh READELF FILE...
set -euo pipefail
readelf=$1
shift
bad=0
for f in "$@"; do
  while read -r align; do
    if [ $((align)) -lt 16384 ]; then
      echo "FAIL: $f has a LOAD segment aligned to $align"
      bad=1
    fi
  done < <("$readelf" -lW "$f" | awk '$1 == "LOAD" { print $NF }')
done
[ $bad -eq 0 ] && echo "every LOAD segment of $# files is aligned to 16 KiB or more"
exit $bad
