// SPDX-License-Identifier: Apache-2.0
// One handler per device command. A handler reads its payload (size already checked), does
// the work and writes its outputs back in place; it returns 0 or the errno of its failure.
#pragma once

#include <cstdint>

namespace vorn_model {

class Client;

namespace commands {

struct Call {
  Client& client;
  void* payload;
  void* envelope;  // the caller's envelope, for the result word
};

int Run(uint32_t cmd, const Call& call);

}  // namespace commands
}  // namespace vorn_model
