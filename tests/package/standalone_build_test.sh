#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: the library, vornctl and the driver model build with nothing but a compiler,
# CMake and Ninja: configured on their own with the tests and benchmarks off, and as another
# project's subdirectory with no option given, neither configure looks for GoogleTest or
# Google Benchmark (their find_package is disabled and must go unused). A plain configure
# builds RelWithDebInfo with warnings not fatal. A Release build is hardened (stack protector,
# _FORTIFY_SOURCE, full RELRO) when the builder gives no flags, and takes a builder's flags
# alone; the hardened vornctl runs its selftest on the driver model.
# Usage: standalone_build_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER [SKIP_REASON]
set -uo pipefail
source=$1 cc=$2 cxx=$3 skip=${4:-}
if [ -n "$skip" ]; then
  echo "skipped: $skip"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
no_test_toolchain=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
fail() {
  echo "FAIL: $*"
  exit 1
}
# configure NAME SOURCE ARGS...: configures and builds into $tmp/NAME, output in $tmp/NAME.log
configure_and_build() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$tmp/$name" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    "${no_test_toolchain[@]}" "$@" >"$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; fail "$name: configure"; }
  cmake --build "$tmp/$name" -j "$jobs" >>"$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; fail "$name: build"; }
  grep -A4 'not used by the project' "$tmp/$name.log" | grep -q CMAKE_DISABLE_FIND_PACKAGE_GTest ||
    fail "$name: the configure looked for GoogleTest"
  grep -A4 'not used by the project' "$tmp/$name.log" | grep -q CMAKE_DISABLE_FIND_PACKAGE_benchmark ||
    fail "$name: the configure looked for Google Benchmark"
}
expect_files() { # dir files...
  local dir=$1
  shift
  for file in "$@"; do
    [ -e "$dir/$file" ] || fail "not built: $file"
  done
}

configure_and_build alone "$source" -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF
expect_files "$tmp/alone" vorn/libvorn.so.1 platform/libvorn_platform.so.1 tools/vornctl \
  driver_model/libvorn_model.so
grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$tmp/alone/CMakeCache.txt" ||
  fail "a plain configure does not build RelWithDebInfo"
grep -qx 'VORN_WERROR:BOOL=OFF' "$tmp/alone/CMakeCache.txt" ||
  fail "a plain configure makes warnings fatal"
echo "ok   alone: built without the test toolchain, RelWithDebInfo, warnings not fatal"

mkdir -p "$tmp/outer"
cat >"$tmp/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(outer LANGUAGES C CXX)
add_subdirectory("$source" vorn)
add_executable(client client.c)
target_link_libraries(client PRIVATE vorn::vorn)
CMAKE
printf '#include <vorn.h>\nint main(void) { return vorn_initialize(0) != 0; }\n' >"$tmp/outer/client.c"
configure_and_build sub "$tmp/outer"
expect_files "$tmp/sub" client vorn/vorn/libvorn.so.1
grep -qx 'VORN_BUILD_TESTS:BOOL=OFF' "$tmp/sub/CMakeCache.txt" ||
  fail "as a subproject the tests default to on"
echo "ok   subproject: tests and benchmarks off by default, vorn::vorn linked"

# release NAME FLAGS...: configures a Release build with exactly these environment flags and
# builds libvorn, vornctl and the model.
release() {
  local name=$1
  shift
  env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "$@" \
    cmake -S "$source" -B "$tmp/$name" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
    -DVORN_BUILD_BENCHMARKS=OFF >"$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; fail "$name: configure"; }
  cmake --build "$tmp/$name" -j "$jobs" --target vorn vornctl vorn_driver_model \
    >>"$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; fail "$name: build"; }
}
release hardened
commands=$tmp/hardened/compile_commands.json
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2; do
  grep -q -- "$flag" "$commands" || fail "a Release build without flags lacks $flag"
done
if command -v readelf >/dev/null; then
  lib=$tmp/hardened/vorn/libvorn.so.1
  readelf -lW "$lib" | grep -q GNU_RELRO || fail "libvorn.so.1 has no RELRO segment"
  readelf -dW "$lib" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "libvorn.so.1 is not bound now"
fi
LD_PRELOAD=$tmp/hardened/driver_model/libvorn_model.so "$tmp/hardened/tools/vornctl" selftest \
  >"$tmp/selftest.log" 2>&1 || { cat "$tmp/selftest.log"; fail "the hardened vornctl selftest"; }
echo "ok   release: hardened without builder flags, selftest passes"
release builder CFLAGS=-O1 CXXFLAGS=-O1 LDFLAGS=-Wl,-O1
grep -q -- -fstack-protector-strong "$tmp/builder/compile_commands.json" &&
  fail "a builder's flags were not left alone"
echo "ok   release: a builder's own flags win"
