// SPDX-License-Identifier: Apache-2.0
#include "session.h"

#include <gtest/gtest.h>

#include "vornimpl/vorn_impl.h"

namespace vorn_test {

// Opens a library session and closes it through Close(), called by the test or else by the
// destructor, reporting failures as gtest expectations that let the test run on.
Session::Session(const char* name, uint32_t flags) {
  vorn_initialization_params params{name, 0, flags};
  session_ = vorn_initialize(&params);
  EXPECT_NE(session_, nullptr) << "vorn_initialize failed";
}

Session::~Session() {
  if (session_ != nullptr) {
    EXPECT_EQ(Close(), 0);
  }
}

int Session::deviceFD() const {
  return session_->impl->pOS->deviceFD;
}

int Session::Close() {
  vorn_session* session = session_;
  // Cleared before the call, so the destructor skips a second close even when this one fails.
  session_ = nullptr;
  return vorn_uninitialize(session);
}

uint32_t CreateObject(vorn_session* session, const char* name) {
  uint32_t handle = 0;
  vorn_create_params params{name, &handle, 0, 0};
  EXPECT_EQ(vorn_create(session, &params), 0);
  EXPECT_NE(handle, 0u);
  return handle;
}

}  // namespace vorn_test
