#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Description: the platform stand-in exports every interface operation under the mangled name
# its declaration gives, and nothing else of namespace System.
# Usage: check_exports.sh path/to/libvorn_platform.so
set -eu
lib=$1
exported=$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u)

expected='
_ZN6System9g_logInfoE
_ZN6System3Log11GetFileNameEPKc
_ZN6System3Log9LogSystemEjPKcz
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
_Znwm
_Znam
_ZnwmRKSt9nothrow_t
_ZnamRKSt9nothrow_t
_ZdlPv
_ZdaPv
_ZdlPvm
_ZdaPvm
'

status=0
for name in $expected; do
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "missing: $name" >&2
    status=1
  fi
done
for name in $(printf '%s\n' "$exported" | grep '^_ZN6System' || true); do
  if ! printf '%s\n' "$expected" | grep -qx "$name"; then
    echo "exported but not an interface operation: $name" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "all $(printf '%s\n' $expected | wc -l) names exported"
exit "$status"
