// SPDX-License-Identifier: Apache-2.0
// Points descriptor 2, where the log sink writes, elsewhere for a scope.
#pragma once

#include <unistd.h>

namespace vorn_test {

// Descriptor 2 is a copy of `fd` while it lives and the original again when it goes.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(dup(STDERR_FILENO)) {
    if (saved_ >= 0 && fd >= 0) redirected_ = dup2(fd, STDERR_FILENO) >= 0;
  }
  ~StderrRedirect() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

  bool ok() const { return redirected_; }

 private:
  int saved_;
  bool redirected_ = false;
};

}  // namespace vorn_test
