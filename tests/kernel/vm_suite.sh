#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs inside the virtual machine of scripts/vm-test: loads the module, runs every suite
# against it, fuzzes it, checks that it holds nothing and unloads it. One line per step:
# "ok NAME" or "FAIL NAME"; exits with the number of failed steps.
failed=0
step() {
  name=$1
  shift
  echo "=== $name"
  if "$@"; then echo "ok $name"; else echo "FAIL $name"; failed=$((failed + 1)); fi
}
counters_zero() {
  cat /sys/kernel/debug/vorn/counters
  ! grep -qv ' 0$' /sys/kernel/debug/vorn/counters
}
log_clean() {
  if dmesg | grep -E 'BUG|WARNING|Oops|leak|general protection|list_del corruption|refcount_t'; then
    return 1
  fi
  return 0
}
gtest() { "$@" --gtest_brief=1 --gtest_print_time=0; }
fuzz_seconds=${VORN_FUZZ_SECONDS:-60}

step load insmod /vorn.ko
[ -c /dev/vorn_device ] || { echo "FAIL device-node"; exit 1; }
step selftest vornctl selftest
step demo vornctl demo
step driver-contract gtest vorn_driver_contract_kernel_test
step library-and-processes gtest vorn_kernel_test
step counters-after-suites counters_zero
step figures-kernel vorn_vm_bench kernel 5000
step figures-model env LD_PRELOAD=/lib/x86_64-linux-gnu/libvorn_model.so vorn_vm_bench model 5000
step fuzz vorn_ioctl_fuzz "$fuzz_seconds" 3 4
step counters-after-fuzz counters_zero
step unload rmmod vorn
step dmesg-clean log_clean
dmesg | tail -20
exit $failed
