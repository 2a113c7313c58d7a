// SPDX-License-Identifier: Apache-2.0
// vornctl state: the kernel module's own listing of its clients, objects and registrations.
#pragma once

namespace vornctl {

// Where the module lists what it holds; readable by root once debugfs is mounted.
constexpr char kStatePath[] = "/sys/kernel/debug/vorn/state";

// Copies the listing at `path` to stdout: 0, or 1 with the reason on stderr.
int ShowState(const char* path);

}  // namespace vornctl
