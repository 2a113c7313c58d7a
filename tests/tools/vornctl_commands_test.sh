#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Description: vornctl's commands end to end: each case runs vornctl with the driver model
# preloaded (or without it, where the device must be missing) and checks the exit status and
# one line of the output. Then: a report that cannot be written fails, --plot writes an SVG
# histogram (log-scale counts, captioned), --csv the samples, and a file that cannot be
# opened ends the run before anything is measured.
# usage: vornctl_commands_test.sh <vornctl> <driver model library> [emulator words...]
set -u
vornctl=$1
model=$2
emulator=("${@:3}")
# shellcheck source=run_target.sh
. "$(dirname "$0")/run_target.sh"

# Fields: expected exit status | model preloaded (1) or not (0) | text the output must
# contain | vornctl's arguments.
cases=(
  "0|1|ok   release|selftest"
  "0|1|PASS: 10 passed, 0 failed, 0 skipped|selftest"
  "0|1|All 10 steps did what they must.|demo"
  "0|1|on job thread \"VornImpl-|demo"
  "0|1|signal -> callback entry: median|bench --iterations 20 --samples 20"
  "0|1|(20 samples; p99 needs 100)|bench --iterations 20 --samples 20"
  "0|1|(1 sample; p99 needs 100)|bench --iterations 20 --samples 1"
  "0|1|p99|bench --iterations 20 --samples 100"
  "0|1|[ VERB][CORE   ]|--verbose selftest"
  "0|1|[ VERB][IMPL   ]|selftest --verbose"
  "0|0|usage: vornctl [--verbose] COMMAND|help"
  "0|0|usage: vornctl demo|demo --help"
  "0|0|usage: vornctl bench|help bench"
  "0|0|--iterations N|bench --help"
  "0|0|vornctl (libvorn) |--version"
  "0|0|vornctl (libvorn) |selftest --version"
  "2|0|unknown command: bogus|help bogus"
  "2|0|state takes no argument: now|state now"
  "2|0|demo takes no argument: now|demo now"
  "2|0|unknown option for demo: --bogus|demo --bogus"
  "2|0|unknown option for bench: -x|bench -x"
  "2|0|--samples needs a positive number, not '0'|bench --samples 0"
  "2|0|--iterations needs a value|bench --iterations"
  "2|0|--budget-ms needs a positive number, not '5x'|bench --budget-ms=5x"
  "2|0|unknown command: frobnicate|frobnicate"
  "2|0|unknown option: --frob|--frob demo"
  "2|0|no command given|"
  "1|0|FAIL sessions: vorn_initialize|selftest"
  "1|0|FAIL: 0 passed, 1 failed, 9 skipped|selftest"
  "1|0|libvorn_model.so vornctl selftest|selftest"
  "1|0|The demo failed at step 1 (sessions)|demo"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r want preload text args <<<"$entry"
  if [ "$preload" = 0 ] && [ "$want" = 1 ] && [ -e /dev/vorn_device ]; then
    echo "skipped: vornctl $args (this machine has /dev/vorn_device)"
    continue
  fi
  env=()
  [ "$preload" = 1 ] && env=("LD_PRELOAD=$model${LD_PRELOAD:+:$LD_PRELOAD}")
  # shellcheck disable=SC2086 # the arguments are split on purpose
  output=$(run_target "${env[@]}" "$vornctl" $args 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL: vornctl $args: exit $got (want $want), output must contain: $text"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   vornctl $args: exit $got, has \"$text\""
  fi
done

check() { # description, then a command that succeeds when the check holds
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
full_fails() {
  run_target "$vornctl" help >/dev/full 2>/dev/null
  [ $? = 1 ]
}
[ -w /dev/full ] && check "vornctl help >/dev/full exits 1" full_fails

plot=$(mktemp)
csv=$(mktemp)
trap 'rm -f "$plot" "$csv"' EXIT
plot_written() {
  run_target "LD_PRELOAD=$model${LD_PRELOAD:+:$LD_PRELOAD}" "$vornctl" bench --iterations 20 \
    --samples 150 --plot "$plot" --csv "$csv" >/dev/null 2>&1 &&
    grep -q '^<svg xmlns="http://www.w3.org/2000/svg"' "$plot" && grep -q '>p99 ' "$plot" &&
    grep -q '^</svg>$' "$plot" && [ "$(grep -c '<rect ' "$plot")" -gt 1 ] &&
    grep -q '>driver model, libvorn [0-9.]*, host ' "$plot" &&
    grep -q '>callbacks (log scale)<' "$plot"
}
check "bench --plot writes an SVG histogram with its p99 and caption" plot_written
# Log scale: the count axis is labelled by powers of ten alone.
count_labels() {
  local labels
  labels=$(sed -n 's/.*text-anchor="end">\([0-9]*\)<\/text>$/\1/p' "$plot")
  [ -n "$labels" ] && ! grep -qvx '10*' <<<"$labels"
}
check "the plot's count axis is logarithmic" count_labels
csv_written() {
  [ "$(head -n 1 "$csv")" = sample,latency_ns ] && [ "$(grep -cE '^[0-9]+,[0-9]+$' "$csv")" = 150 ]
}
check "bench --csv writes every sample" csv_written
# Opened first: the refusal comes before the table of figures.
refused_early() {
  local out
  out=$(run_target "LD_PRELOAD=$model${LD_PRELOAD:+:$LD_PRELOAD}" "$vornctl" bench \
    --iterations 20 --samples 20 "$1" /nonexistent/dir/out 2>&1)
  [ $? = 1 ] && grep -q 'cannot open /nonexistent/dir/out' <<<"$out" &&
    ! grep -q 'operation' <<<"$out"
}
check "bench --plot into a missing folder exits 1 before measuring" refused_early --plot
check "bench --csv into a missing folder exits 1 before measuring" refused_early --csv
[ "$failures" = 0 ]
