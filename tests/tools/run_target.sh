# SPDX-License-Identifier: Apache-2.0
# Sourced by the tool tests. run_target [NAME=value...] PROGRAM [ARGS...] runs a program of the
# build's target with those settings added to its environment, under the emulator named by the
# words in the array `emulator` when it is not empty. qemu-user takes the settings as -E, so
# that the host's loader never meets a preload of the target's architecture.
run_target() {
  local vars=()
  while [[ $# -gt 0 && $1 == [A-Za-z_]*=* ]]; do
    vars+=("$1")
    shift
  done
  if [ ${#emulator[@]} -eq 0 ]; then
    env "${vars[@]}" "$@"
    return
  fi
  local set=()
  for v in "${vars[@]}"; do set+=(-E "$v"); done
  "${emulator[@]}" "${set[@]}" "$@"
}
