#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: every tracked source file names its licence in an SPDX line among its first two
# lines (the second after a #! line): GPL-2.0-only under kernel/, Apache-2.0 everywhere else.
# Documents, JSON (which has no comments), figures, the ABI dump, the licence text, fuzz seed
# inputs, binary files and the Debian files whose formats allow no comment are exempt.
# Usage: spdx_test.sh SOURCE_DIR. Exit 77 (skipped) outside a git checkout.
set -euo pipefail
src=$1
if ! command -v git >/dev/null || ! git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1
then
  echo "skipped: $src is not a git checkout"
  exit 77
fi
cd "$src"
bad=0
while IFS= read -r -d '' f; do
  case $f in
    LICENSE | *.md | *.json | *.abi | *.svg | *.png | .gitignore | .clang-format | */.gitignore) continue ;;
    tests/fuzz/corpus/*) continue ;;
    debian/changelog | debian/copyright | debian/source/format) continue ;;
  esac
  [ -f "$f" ] || continue # deleted in the worktree, not yet committed
  grep -Iq . "$f" || continue # binary, or empty
  want=Apache-2.0
  case $f in kernel/*) want=GPL-2.0-only ;; esac
  if ! head -n 2 "$f" | grep -Eq "SPDX-License-Identifier: $want( |\*/|\$)"; then
    echo "$f: no 'SPDX-License-Identifier: $want' in its first two lines"
    bad=1
  fi
done < <(git ls-files -z)
[ $bad -eq 0 ] && echo "every tracked source file carries its SPDX line"
exit $bad
