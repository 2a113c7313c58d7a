// SPDX-License-Identifier: Apache-2.0
// What vornctl tells a user whose machine has no vorn driver.
#pragma once

namespace vornctl {

// Called after vorn_initialize returned null. When the device node is missing (errno
// ENOENT) it says, on stderr, how to run against the driver model instead, naming the
// model's installed path when it can find it. Keeps errno.
void HintWhenNoDevice(const char* command);

}  // namespace vornctl
