#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: vorn.h compiles without a warning, with -Wall -Wextra -pedantic -Werror, as C99,
# C11 and C17 and as C++11, 14, 17 and 20, with gcc and clang, and in C++ takes a custom status
# without a cast. A compiler the machine lacks is reported as skipped; none at all skips the
# test (exit 77).
# Usage: header_matrix_test.sh INCLUDE_DIR... (vorn.h's folder and the generated vorn_version.h's)
set -uo pipefail
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/client.c" <<'C'
#include <vorn.h>
#include <vorn.h>

int client(vorn_session* session) {
  vorn_import_params params = {0};
  vorn_import_element element = {0};
  uint32_t handle = 0;
  uint32_t fence = 1;
  element.new_h_vorn = &handle;
  element.fence = &fence;
  params.type = VORN_IMPORT_INDV;
  params.indv = element;
  if (vorn_wait(session, 1, 0) == VORN_WAIT_TIMED_OUT) return 1;
  if (vorn_wait(session, 1, VORN_WAIT_FOREVER) == VORN_WAIT_TIMED_OUT) return 1;
  if (vorn_signal(session, 1, VORN_SIGNAL_SUCCESS) != 0) return 2;
  return vorn_import(session, &params) + VORN_VERSION_MAJOR;
}
C
cat >"$work/client.cpp" <<'CPP'
#include <vorn.h>
#include <vorn.h>

int client(vorn_session* session) {
  vorn_import_params params{};
  params.type = VORN_IMPORT_ARR;
  params.arr.num_objs = 0;
  if (vorn_signal(session, 1, 70) != 0) return 1;
  if (vorn_signal(session, 1, VORN_SIGNAL_CUSTOM_MIN) != 0) return 2;
  if (vorn_wait(session, 1, VORN_WAIT_FOREVER) == VORN_WAIT_TIMED_OUT) return 3;
  return vorn_import(session, &params) + VORN_VERSION;
}
CPP
cat >"$work/wrapper.cpp" <<'CPP'
#include <vorn.hpp>
#include <vorn.hpp>

int wrapper() {
  auto session = vorn::Session::Open("matrix");
  if (!session) return session.error();
  auto object = session.value().Create();
  if (!object) return object.error();
  int calls = 0;
  auto wait = session.value().AsyncWait(object.value(), [&calls](int32_t) { ++calls; });
  if (wait) session.value().Cancel(object.value(), wait.value());
  auto status = object.value().Wait();
  return status ? status.value() : status.error();
}
CPP

warnings=(-Wall -Wextra -pedantic -Werror)
failed=0
compiled=0
try() { # compiler language standard extra-flags...
  local compiler=$1 language=$2 std=$3
  shift 3
  if ! command -v "$compiler" >/dev/null; then
    echo "skipped: $compiler -std=$std (no $compiler here)"
    return
  fi
  local source=$work/client.c
  [ "$language" = c++ ] && source=$work/client.cpp
  [ "$language" = wrapper ] && source=$work/wrapper.cpp
  if "$compiler" -std="$std" "${warnings[@]}" "$@" "${includes[@]}" -fsyntax-only "$source" \
      2>"$work/out"; then
    echo "ok:      $compiler -std=$std $(basename "$source")"
    compiled=$((compiled + 1))
  else
    echo "FAILED:  $compiler -std=$std $(basename "$source")"
    sed 's/^/    /' "$work/out"
    failed=1
  fi
}
for cc in gcc clang; do
  for std in c99 c11 c17; do try "$cc" c "$std" -Wstrict-prototypes; done
done
for cxx in g++ clang++; do
  for std in c++11 c++14 c++17 c++20; do try "$cxx" c++ "$std" -Wold-style-cast; done
  for std in c++17 c++20; do try "$cxx" wrapper "$std" -Wold-style-cast -Wshadow; done
done
[ $failed -ne 0 ] && exit 1
[ $compiled -eq 0 ] && { echo "skipped: no compiler"; exit 77; }
exit 0
