#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: the installed package works for a client built out of tree. Installs the build
# into a fresh prefix, builds examples/hello_vorn against it with find_package(vorn) and with
# pkg-config, and runs both and the installed vornctl with the driver model preloaded.
# usage: install_example_test.sh <build dir> <source dir> <libdir> <model file name>
#                                <C compiler> <sanitizer or empty> [emulator words...]
set -euo pipefail
build=$1 source=$2 libdir=$3 model=$4 cc=$5 sanitize=${6:-}
emulator=("${@:7}")
# shellcheck source=run_target.sh
. "$(dirname "$0")/run_target.sh"
if [ -n "$sanitize" ]; then
  echo "skipped: a $sanitize sanitizer build installs libraries that need the sanitizer runtime"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
for file in include/vorn.h "$libdir/libvorn.so" "$libdir/libvorn.so.1" \
            "$libdir/libvorn_platform.so.1" "$libdir/$model" "$libdir/pkgconfig/vorn.pc" \
            "$libdir/cmake/vorn/vornConfig.cmake" "$libdir/cmake/vorn/vornConfigVersion.cmake" \
            bin/vornctl; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done

cmake -S "$source/examples/hello_vorn" -B "$tmp/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$tmp/configure.log" \
  || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/cmake-build" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }

flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs vorn)
# shellcheck disable=SC2086 # pkg-config's flags are split on purpose
"$cc" -Wall -Wextra -Werror -o "$tmp/hello_vorn_pc" "$source/examples/hello_vorn/main.c" $flags

run() {
  echo "\$ $*"
  run_target LD_LIBRARY_PATH="$prefix/$libdir" LD_PRELOAD="$prefix/$libdir/$model" "$@"
}
run "$tmp/cmake-build/hello_vorn"
run "$tmp/hello_vorn_pc"
# The installed vornctl finds its libraries through its run path alone.
echo "\$ vornctl selftest"
run_target LD_PRELOAD="$prefix/$libdir/$model" "$prefix/bin/vornctl" selftest
