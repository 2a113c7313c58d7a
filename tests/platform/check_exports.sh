#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Description: the shipped platform stand-in exports every interface operation under the
# mangled name its declaration gives, as a strong symbol, and nothing else: no other name of
# namespace System, no global operator new or delete (it replaces none of the process's), no
# test control.
# Usage: check_exports.sh path/to/libvorn_platform.so
set -eu
lib=$1
# A weak export is marked, so that it counts as missing.
exported=$(nm -D --defined-only "$lib" |
  awk '{ sub(/@.*/, "", $3); print $3 ($2 ~ /^[VvWw]$/ ? "@weak" : "") }' | sort -u)

expected='
_ZN6System9g_logInfoE
_ZN6System3Log11GetFileNameEPKc
_ZN6System3Log9LogSystemEjPKcz
_ZN6System3Log7SetSinkEPFviPKcPvES3_
_ZN6System5Mutex6CreateEPKc
_ZN6System5Mutex4LockEv
_ZN6System5Mutex6UnlockEv
_ZN6System5Mutex7DestroyEv
_ZN6System2OS6MemsetEPvim
_ZN6System2OS6MemcpyEPvPKvm
_ZN6System2OS7StrLCpyEPcPKcm
_ZN6System2OS7StrNCmpEPKcS2_m
_ZN6System2OS6StrLenEPKc
_ZN6System2OS8SNPrintFEPcmPKcz
_ZN6System2OS12ThreadCreateEPFPvS1_ES1_PS1_
_ZN6System2OS13ThreadSetNameEPvPKc
_ZN6System2OS10ThreadWaitEPv
_ZN6System2OS10ThreadExitEPv
_ZN6System13ThreadManager6CreateEPPS0_PKcj
_ZN6System13ThreadManager17RegisterJobFamilyEPFPvS1_EPKcPFvS1_ENS_11JobPriorityEiPm
_ZN6System13ThreadManager7PostJobEmPFvPvEPS1_ii
_ZN6System13ThreadManager19UnregisterJobFamilyEPFPvS1_EPKcm
_ZN6System13ThreadManager7DestroyEv
_ZnwmiiPKcj
_ZnamiiPKcj
_ZdlPviiPKcj
_ZdaPviiPKcj
'

status=0
for name in $expected; do
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "missing: $name" >&2
    status=1
  fi
done
for name in $(printf '%s\n' "$exported" | grep -E '^_(ZN6System|Zn|Zd)' || true); do
  if ! printf '%s\n' "$expected" | grep -qx "$name"; then
    echo "exported but not an interface operation: $name" >&2
    status=1
  fi
done
if printf '%s\n' "$exported" | grep -q 'platform_testing'; then
  echo "exports test controls:" $(printf '%s\n' "$exported" | grep 'platform_testing') >&2
  status=1
fi
# Nor does it carry the test library's machinery, exported or not: no writable switch (an
# unoptimised build may keep the empty read-only stand-ins) and no block registry.
internal=$(nm -C "$lib" 2>/dev/null |
  grep -E ' [bBdD] platform_internal::|BlockRegistry|TrackedFreesObserved|CaptureLogLine' || true)
if [ -n "$internal" ]; then
  printf 'carries test machinery:\n%s\n' "$internal" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "all $(printf '%s\n' $expected | wc -l) names exported"
exit "$status"
