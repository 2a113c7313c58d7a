// SPDX-License-Identifier: Apache-2.0
// A descriptor from get-fd: an eventfd that becomes readable once its object is signalled
// and stays so. It keeps the object alive until it is closed. read on it fails (EINVAL), so
// that nothing empties the eventfd.
#pragma once

#include <memory>

#include "descriptor_table.h"

namespace vorn_model {

class Object;

class FenceFd : public Descriptor {
 public:
  // -1 with errno, or the new descriptor, owned by the caller.
  static int Open(std::shared_ptr<Object> object);

  void Shutdown() override;

 private:
  FenceFd(int efd, std::shared_ptr<Object> object);
  const int efd_;
  std::shared_ptr<Object> object_;  // dropped at close
};

}  // namespace vorn_model
