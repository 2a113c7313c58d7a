#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs inside the virtual machine of scripts/vm-test: loads the module, runs every suite
# against it, fuzzes it, checks that it holds nothing and unloads it. One line per step:
# "ok NAME (N s)" or "FAIL NAME (N s)"; exits with the number of failed steps.
# Each step has its own time limit, so a lost wake-up fails that step in seconds instead of
# hanging the guest until the run's limit. VORN_STEP_SCALE multiplies the limits for slow
# (debug) kernels.
kmemleak=/sys/kernel/debug/kmemleak
counters_zero() {
  cat /sys/kernel/debug/vorn/counters
  ! grep -qv ' 0$' /sys/kernel/debug/vorn/counters
}
# Reports of the kernel's checkers and of its own consistency checks. kmemleak's boot banner
# says "leak" too, so only its report line counts.
log_clean() {
  ! dmesg | grep -E 'BUG|WARNING|Oops|general protection|list_(add|del) corruption|refcount_t|UBSAN:|KASAN|KFENCE|ODEBUG|lockdep is turned off|blocked for more than|suspected memory leak'
}
# Objects younger than five seconds are not reported, and the module is gone by now, so
# whatever kmemleak still finds unreferenced was lost.
kmemleak_clean() {
  sleep 6
  echo scan >"$kmemleak"
  echo scan >"$kmemleak"
  # debugfs gives the file no size, so only its contents tell.
  leaks=$(cat "$kmemleak")
  [ -z "$leaks" ] || { echo "$leaks"; return 1; }
}
case ${1:-} in counters_zero | log_clean | kmemleak_clean) "$1"; exit ;; esac

failed=0
scale=${VORN_STEP_SCALE:-1}
self=$0
# step NAME SECONDS COMMAND...: a shell function of this file runs in a shell of its own, so
# that the limit can end it like any program.
step() {
  name=$1 limit=$(($2 * scale))
  shift 2
  case $1 in counters_zero | log_clean | kmemleak_clean) set -- sh "$self" "$@" ;; esac
  echo "=== $name"
  begin=$(date +%s)
  timeout -s KILL "$limit" "$@"
  rc=$?
  took="$(($(date +%s) - begin)) s"
  if [ $rc -eq 0 ]; then
    echo "ok $name ($took)"
  elif [ $rc -eq 137 ] && [ "$(($(date +%s) - begin))" -ge "$limit" ]; then
    echo "FAIL $name (timed out after $limit s)"
    failed=$((failed + 1))
  else
    echo "FAIL $name ($took, exit $rc)"
    failed=$((failed + 1))
  fi
}
export GTEST_BRIEF=1 GTEST_PRINT_TIME=0
fuzz_seconds=${VORN_FUZZ_SECONDS:-60}
model=${VORN_MODEL_LIB:-/lib/x86_64-linux-gnu/libvorn_model.so}

# Only what the module leaves behind, not what the kernel left unreferenced while it booted.
if [ -e "$kmemleak" ]; then
  echo scan=off >"$kmemleak"
  echo clear >"$kmemleak"
fi
step load 30 insmod /vorn.ko
[ -c /dev/vorn_device ] || { echo "FAIL device-node"; exit 1; }
step selftest 30 vornctl selftest
step demo 30 vornctl demo
step state 30 vornctl state
step driver-contract 120 vorn_driver_contract_kernel_test
step library-and-processes 180 vorn_kernel_test
step example-share 30 vorn_producer /bin/vorn_consumer
step counters-after-suites 10 counters_zero
step figures-kernel 120 vorn_vm_bench kernel 5000
step figures-model 120 env LD_PRELOAD="$model" vorn_vm_bench model 5000
step fuzz $((fuzz_seconds + 60)) vorn_ioctl_fuzz "$fuzz_seconds" 3 4
step counters-after-fuzz 10 counters_zero
step unload 30 rmmod vorn
[ -e "$kmemleak" ] && step kmemleak-clean 120 kmemleak_clean
step dmesg-clean 10 log_clean
dmesg | tail -20
exit $failed
