// SPDX-License-Identifier: Apache-2.0
#include "fence_fd.h"

#include <errno.h>
#include <sys/eventfd.h>

#include "object.h"
#include "real_libc.h"

namespace vorn_model {

FenceFd::FenceFd(int efd, std::shared_ptr<Object> object)
    : Descriptor(Kind::kFence), efd_(efd), object_(std::move(object)) {}

int FenceFd::Open(std::shared_ptr<Object> object) {
  const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return -1;
  auto* fence = new FenceFd(efd, object);
  object->AddFence(efd);
  if (!descriptors::Install(efd, fence)) {
    object->RemoveFence(efd);
    real::close(efd);
    fence->Unref();
    errno = EMFILE;
    return -1;
  }
  return efd;
}

void FenceFd::Shutdown() {
  object_->RemoveFence(efd_);
  object_.reset();  // threads that used the descriptor may keep it for a while
}

}  // namespace vorn_model
