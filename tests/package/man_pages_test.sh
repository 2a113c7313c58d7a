#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: the manual renders without a warning (mandoc -Tlint), every exported function
# of libvorn's version script has its section 3 page, named as its file, and every
# reference to a page of this project names one that exists.
# Usage: man_pages_test.sh MAN_DIR VERSION_SCRIPT. Exit 77 (skipped) without mandoc.
set -uo pipefail
man=$1 map=$2
if ! command -v mandoc >/dev/null; then
  echo "skipped: no mandoc here (Debian package mandoc)"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

pages=("$man"/man*/*.[0-9])
for page in "${pages[@]}"; do
  # Warnings and worse; style notes such as "referenced manual not found" depend on what the
  # machine has installed.
  lint=$(mandoc -Tlint -W warning "$page" 2>&1) || fail "$page: $lint"
  name=$(basename "$page")
  sed -n 's/^\.Nm \([A-Za-z_]*\)$/\1/p' "$page" | head -n 1 | grep -qx "${name%.*}" ||
    fail "$page: its first .Nm is not ${name%.*}"
  while read -r ref section; do
    [ -e "$man/man$section/$ref.$section" ] || fail "$page: refers to $ref($section), which has no page"
  done < <(sed -n 's/^\.Xr \(vorn[A-Za-z_]*\) \([0-9]\).*/\1 \2/p' "$page")
done

# The C functions of the version script: lower-case names ending in ';' before the C++ block.
functions=$(sed -n '/extern "C++"/q; s/^ *\(vorn_[a-z_]*\);.*/\1/p' "$map")
[ -n "$functions" ] || fail "no function found in $map"
for function in $functions; do
  [ -e "$man/man3/$function.3" ] || fail "$function is exported but has no page man3/$function.3"
done
[ "$failures" -eq 0 ] && echo "${#pages[@]} pages lint clean; $(wc -w <<<"$functions") functions have pages"
exit $((failures > 0))
