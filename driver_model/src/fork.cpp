// SPDX-License-Identifier: Apache-2.0
// Fork with threads inside the model: the process-wide locks are taken around fork, so a
// child never starts with one held by a thread it does not have. A client's and an object's
// locks are not: the child leaves what it inherits alone (descriptor_table.h, client.h).
#include <pthread.h>

#include "client.h"
#include "control_state.h"
#include "descriptor_table.h"

namespace vorn_model {
namespace {

// In the order no thread takes two of them in any other.
void Prepare() {
  control::LockForFork();
  Client::LockForFork();
  descriptors::LockForFork();
}

void Parent() {
  descriptors::UnlockAfterFork(false);
  Client::UnlockAfterFork(false);
  control::UnlockAfterFork();
}

void Child() {
  descriptors::UnlockAfterFork(true);
  Client::UnlockAfterFork(true);
  control::UnlockAfterFork();
}

__attribute__((constructor)) void InstallForkHandlers() {
  pthread_atfork(Prepare, Parent, Child);
}

}  // namespace
}  // namespace vorn_model
