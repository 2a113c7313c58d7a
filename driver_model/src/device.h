// SPDX-License-Identifier: Apache-2.0
// The one way into the model's commands: the device ioctl on a client descriptor. It checks
// the request and the envelope, records the trace, applies scripts and runs the command.
#pragma once

namespace vorn_model {

class Client;

namespace device {

// What ioctl(fd, request, arg) returns on a client descriptor; errno is set on -1.
int Ioctl(Client& client, int fd, unsigned long request, void* arg);

}  // namespace device
}  // namespace vorn_model
