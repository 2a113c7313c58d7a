# SPDX-License-Identifier: Apache-2.0
# Cross build for Linux on AArch64 with Debian's g++-aarch64-linux-gnu. Test binaries run
# under qemu-user with the target's C library from libc6-arm64-cross, so no binfmt handler
# is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VORN_TARGET_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VORN_TARGET_SYSROOT})

# Libraries and packages of the target only; programs (bash, bpfmt) of the host.
set(CMAKE_FIND_ROOT_PATH ${VORN_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
