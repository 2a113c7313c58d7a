#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: the driver's protocol header compiles on its own in user space, included twice,
# with -Wall -Wextra -pedantic -Werror, as C99 and as C++17, with gcc and clang (a compiler the
# machine lacks is skipped; none at all skips the test, exit 77). Its size table fills every
# command number.
# Usage: uapi_header_test.sh UAPI_INCLUDE_DIR
set -uo pipefail
include=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/peer.c" <<'C'
#include <linux/vorn.h>
#include <linux/vorn.h>

static const unsigned int sizes[] = VORN_PAYLOAD_SIZES;
typedef char every_command_sized[sizeof(sizes) / sizeof(sizes[0]) == VORN_CMD_COUNT ? 1 : -1];

unsigned long peer(struct vorn_envelope *env, struct vorn_record *rec)
{
	every_command_sized check = {0};
	(void)check;
	return VORN_PRIVATE_IOCTL + env->size + sizes[VORN_CMD_CREATE] + (unsigned long)rec->status;
}
C
cp "$work/peer.c" "$work/peer.cpp"
ran=0 bad=0
for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "skip: no $cc"; continue; }
  cxx=g++
  [ "$cc" = clang ] && cxx=clang++
  flags=(-Wall -Wextra -pedantic -Werror -I "$include" -c)
  if "$cc" -std=c99 "${flags[@]}" -o "$work/c.o" "$work/peer.c"; then
    echo "ok: $cc -std=c99"
  else
    echo "FAIL: $cc -std=c99"
    bad=1
  fi
  if "$cxx" -std=c++17 "${flags[@]}" -o "$work/cxx.o" "$work/peer.cpp"; then
    echo "ok: $cxx -std=c++17"
  else
    echo "FAIL: $cxx -std=c++17"
    bad=1
  fi
  ran=1
done
[ "$ran" = 1 ] || { echo "skipped: no compiler"; exit 77; }
exit "$bad"
