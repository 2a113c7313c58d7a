#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: the installed package works for a client built out of tree. Installs the build
# into a fresh prefix, checks what each component holds and that the platform library replaces
# no global operator and exports no test control, builds every program of examples/ against
# it with find_package(vorn) and with pkg-config, and runs them and the installed vornctl with
# the driver model preloaded from lib/vorn (vorn::model in hello_vorn's ctest, the model
# variable of vorn.pc for the others).
# usage: install_example_test.sh <build dir> <source dir> <libdir> <model file name>
#                                <C compiler> <C++ compiler> <sanitizer or empty>
#                                [emulator words...]
set -euo pipefail
build=$1 source=$2 libdir=$3 model=$4 cc=$5 cxx=$6 sanitize=${7:-}
emulator=("${@:8}")
# shellcheck source=run_target.sh
. "$(dirname "$0")/run_target.sh"
if [ -n "$sanitize" ]; then
  echo "skipped: a $sanitize sanitizer build installs libraries that need the sanitizer runtime"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

model_path=$libdir/vorn/$model
runtime=("$libdir/libvorn.so.1" "$libdir/libvorn_platform.so.1" share/doc/vorn/LICENSE)
development=(include/vorn.h include/vorn.hpp include/vorn_version.h "$libdir/libvorn.so"
             "$libdir/libvorn_platform.so" "$libdir/pkgconfig/vorn.pc"
             "$libdir/cmake/vorn/vornConfig.cmake" "$libdir/cmake/vorn/vornConfigVersion.cmake"
             share/man/man3/vorn_initialize.3 share/man/man3/vorn_import.3 share/man/man7/vorn.7
             "$model_path")
tools=(bin/vornctl share/man/man1/vornctl.1)
# Each component alone holds its own files and none of another's.
for component in runtime development tools; do
  dir=$tmp/$component
  cmake --install "$build" --prefix "$dir" --component "$component" >"$tmp/install.log"
  for other in runtime development tools; do
    declare -n files=$other
    for file in "${files[@]}"; do
      # -L: a link-time name alone points at the runtime component's file.
      if [ "$other" = "$component" ] && [ ! -e "$dir/$file" ] && [ ! -L "$dir/$file" ]; then
        echo "component $component lacks $file"; exit 1
      elif [ "$other" != "$component" ] && { [ -e "$dir/$file" ] || [ -L "$dir/$file" ]; }; then
        echo "component $component holds $file, which belongs to $other"; exit 1
      fi
    done
  done
done
[ -e "$tmp/runtime/$libdir/$model" ] && { echo "the driver model lies on the library path"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
platform=$prefix/$libdir/libvorn_platform.so.1
if command -v nm >/dev/null; then
  defined=$(nm -D --defined-only "$platform")
  # Global operators new and delete (the tracked forms, with their extra arguments, are the
  # platform interface's own).
  if grep -E ' (_Znwm|_Znam|_ZdlPv|_ZdaPv)(m|RKSt9nothrow_t)?$' <<<"$defined"; then
    echo "the installed platform library replaces global operators"; exit 1
  fi
  if nm -DC --defined-only "$platform" | grep platform_testing; then
    echo "the installed platform library exports test controls"; exit 1
  fi
fi

examples=(hello_vorn epoll_loop share cpp)
for example in "${examples[@]}"; do
  compilers=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror")
  [ "$example" = cpp ] &&
    compilers=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic -Werror")
  cmake -S "$source/examples/$example" -B "$tmp/cmake/$example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" "${compilers[@]}" >"$tmp/configure.log" \
    || { cat "$tmp/configure.log"; exit 1; }
  cmake --build "$tmp/cmake/$example" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
done

pc() { PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config "$@" vorn; }
[ "$(pc --variable=model)" = "$prefix/$model_path" ] || { echo "vorn.pc names no model"; exit 1; }
flags=$(pc --cflags --libs)
mkdir "$tmp/pc"
build_pc() { # compiler output sources... (pkg-config's flags are split on purpose)
  local compiler=$1 output=$2
  shift 2
  # shellcheck disable=SC2086
  "$compiler" -Wall -Wextra -pedantic -Werror -o "$tmp/pc/$output" "$@" $flags -pthread
}
build_pc "$cc" hello_vorn "$source/examples/hello_vorn/main.c"
build_pc "$cc" epoll_loop "$source/examples/epoll_loop/main.c"
build_pc "$cc" vorn_producer "$source/examples/share/producer.c"
build_pc "$cc" vorn_consumer "$source/examples/share/consumer.c"
build_pc "$cxx" vorn_cpp -std=c++17 "$source/examples/cpp/main.cpp"

run() {
  echo "\$ $*"
  run_target LD_LIBRARY_PATH="$prefix/$libdir" LD_PRELOAD="$(pc --variable=model)" "$@"
}
# hello_vorn's own test preloads vorn::model.
if [ ${#emulator[@]} -eq 0 ]; then
  echo "\$ ctest (hello_vorn)"
  (cd "$tmp/cmake/hello_vorn" && ctest --output-on-failure) || exit 1
else
  run "$tmp/cmake/hello_vorn/hello_vorn"
fi
for bin in "$tmp/cmake/epoll_loop/epoll_loop" "$tmp/cmake/cpp/vorn_cpp" "$tmp"/pc/hello_vorn \
           "$tmp/pc/epoll_loop" "$tmp/pc/vorn_cpp"; do
  run "$bin"
done
# The model serves only the process it is loaded into, so the two processes share an object
# only through the kernel driver.
for dir in "$tmp/cmake/share" "$tmp/pc"; do
  if [ -e /dev/vorn_device ]; then
    run_target LD_LIBRARY_PATH="$prefix/$libdir" "$dir/vorn_producer" "$dir/vorn_consumer"
  else
    echo "skipped: vorn_producer with vorn_consumer (no /dev/vorn_device; scripts/vm-test runs them)"
  fi
done
# The installed vornctl finds its libraries through its run path alone.
echo "\$ vornctl selftest"
run_target LD_PRELOAD="$prefix/$model_path" "$prefix/bin/vornctl" selftest
# Without the model it names where the installed one lies.
echo "\$ vornctl selftest (no device)"
hint=$(run_target "$prefix/bin/vornctl" selftest 2>&1) || true
if [ -e /dev/vorn_device ]; then
  echo "this machine has /dev/vorn_device; no hint to check"
elif ! grep -qF "LD_PRELOAD=$(realpath "$prefix/$model_path") vornctl selftest" <<<"$hint"; then
  printf 'no hint naming the installed model:\n%s\n' "$hint"; exit 1
fi
