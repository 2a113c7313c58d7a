#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: Android.bp stays a working twin of the CMake build without a platform tree to
# build it in: bpfmt leaves it unchanged, every file it names exists, every source of the
# libraries, vornctl and the gtest suites is named in it (or matched by one of its globs),
# and its version header carries the project version.
# Usage: android_bp_test.sh SOURCE_DIR [BPFMT]. Exit 77 (skipped) when there is no bpfmt.
set -uo pipefail
src=$1
bpfmt=${2:-}
cd "$src" || exit 1
bp=Android.bp
if [ -z "$bpfmt" ] || ! command -v "$bpfmt" >/dev/null; then
  echo "skipped: no bpfmt (Debian package blueprint-tools) on this machine"
  exit 77
fi
bad=0
fail() {
  echo "FAIL: $*"
  bad=1
}

diff=$("$bpfmt" -d "$bp" 2>&1) || fail "bpfmt -d failed: $diff"
[ -z "$diff" ] || fail "bpfmt would change $bp:"$'\n'"$diff"

# Quoted words with a slash or a file suffix, leaving out flags.
mapfile -t named < <(grep -o '"[^"]*"' "$bp" | tr -d '"' | grep -v '^-' |
                     grep -v ' ' | grep -E '/|\.(cpp|c|map|in)$' | sort -u)
globs=()
for path in "${named[@]}"; do
  case $path in
    *'*'*)
      globs+=("$path")
      compgen -G "$path" >/dev/null || fail "$bp: $path matches no file"
      ;;
    *) [ -e "$path" ] || fail "$bp: $path does not exist" ;;
  esac
done

covered() {
  local f=$1 n g
  for n in "${named[@]}"; do [ "$n" = "$f" ] && return 0; done
  for g in "${globs[@]}"; do
    # shellcheck disable=SC2053 # the pattern is matched on purpose
    [[ $f == $g ]] && return 0
  done
  return 1
}
# gtest sources the CMake build alone runs, each for the reason Android.bp gives.
cmake_only=(tests/platform/log_masks_env_test.cpp tests/driver_model/preload_test.cpp)
while IFS= read -r f; do
  for c in "${cmake_only[@]}"; do [ "$c" = "$f" ] && continue 2; done
  covered "$f" || fail "$f is not built by $bp"
done < <(find vorn/src platform driver_model/src tools/vornctl tests/support -name '*.cpp'
         find tests/platform tests/contract tests/driver_model tests/vorn -name '*_test.cpp')

version=$(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch <<<"$version"
for part in "MAJOR@/$major" "MINOR@/$minor" "PATCH@/$patch"; do
  grep -qF "s/@PROJECT_VERSION_$part/" "$bp" ||
    fail "$bp does not write version $version (@PROJECT_VERSION_${part%%@*}@)"
done

[ $bad -eq 0 ] && echo "$bp: bpfmt-clean, ${#named[@]} paths present, every source built"
exit $bad
