// SPDX-License-Identifier: Apache-2.0
// A session for a test's lifetime, and objects in it. Needs only the library, so the tests
// against the kernel module use them as well as those against the model.
#pragma once

#include <cstdint>

#include "vorn.h"

namespace vorn_test {

// An open session; closed (and checked to close with 0) when it goes.
class Session {
 public:
  explicit Session(const char* name = "test-client", uint32_t flags = 0);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  vorn_session* get() const { return session_; }
  VornImplCtrl* impl() const { return session_->impl; }
  int deviceFD() const;
  // Ends the session now; its result.
  int Close();

 private:
  vorn_session* session_;
};

// Creates an object in `session` and returns its handle (0 on failure, with a gtest failure).
uint32_t CreateObject(vorn_session* session, const char* name = "object");

}  // namespace vorn_test
