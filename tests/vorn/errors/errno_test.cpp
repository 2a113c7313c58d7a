// SPDX-License-Identifier: Apache-2.0
// Description: every failure the library decides itself sets errno to its reason, with the
// result each function has always returned: a caller's perror() names what went wrong.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "platform_testing/controls.h"
#include "vorn_test_support.h"

namespace vorn_test {
namespace {

void Ignore(uint32_t, int32_t, void*) {}

int g_userdata;

vorn_callback_params WaitOn(uint32_t h) {
  return vorn_callback_params{h, Ignore, &g_userdata, Ignore, 0};
}

// What a case's call may use: an open session and an object of it, never signalled.
struct Fixture {
  vorn_session* session;
  uint32_t object;
};

struct ErrnoCase {
  const char* label;
  std::function<void()> arm;           // sets a fault or fills the table first; may be empty
  std::function<long(Fixture&)> call;  // the refused call; a pointer result as 0 or 1
  long result;                         // what the call has always returned
  int error;                           // errno after it
};

std::ostream& operator<<(std::ostream& out, const ErrnoCase& c) {
  return out << c.label;
}

long PointerResult(const void* p) {
  return p != nullptr ? 1 : 0;
}

const ErrnoCase kCases[] = {
    {"initialize without params",
     {},
     [](Fixture&) { return PointerResult(vorn_initialize(nullptr)); },
     0,
     EINVAL},
    {"initialize with client id 1",
     {},
     [](Fixture&) {
       vorn_initialization_params params{"x", 1, 0};
       return PointerResult(vorn_initialize(&params));
     },
     0,
     EINVAL},
    {"initialize out of memory", [] { platform_testing::FailTrackedAllocation(1); },
     [](Fixture&) {
       vorn_initialization_params params{"x", 0, 0};
       return PointerResult(vorn_initialize(&params));
     },
     0, ENOMEM},
    {"initialize without a thread", [] { platform_testing::FailThreadCreate(); },
     [](Fixture&) {
       vorn_initialization_params params{"x", 0, 0};
       return PointerResult(vorn_initialize(&params));
     },
     0, EAGAIN},
    {"null session",
     {},
     [](Fixture& f) { return long{vorn_signal(nullptr, f.object, VORN_SIGNAL_SUCCESS)}; },
     -1,
     EINVAL},
    {"status of a null session",
     {},
     [](Fixture& f) { return long{vorn_get_status(nullptr, f.object)}; },
     0,
     EINVAL},
    {"uninitialize a session without core",
     {},
     [](Fixture&) {
       vorn_session empty{0, nullptr};
       return long{vorn_uninitialize(&empty)};
     },
     -1,
     EINVAL},
    {"handle 0", {}, [](Fixture& f) { return long{vorn_wait(f.session, 0, 0)}; }, -1, EINVAL},
    {"create without output",
     {},
     [](Fixture& f) {
       vorn_create_params params{"x", nullptr, 0, 0};
       return long{vorn_create(f.session, &params)};
     },
     -1,
     EINVAL},
    {"create out of memory", [] { platform_testing::FailTrackedAllocation(1); },
     [](Fixture& f) {
       uint32_t h = 0;
       vorn_create_params params{"x", &h, 0, 0};
       return long{vorn_create(f.session, &params)};
     },
     -1, ENOMEM},
    {"merge out of memory", [] { platform_testing::FailTrackedAllocation(1); },
     [](Fixture& f) {
       uint32_t handles[] = {f.object};
       uint32_t merged = 0;
       vorn_merge_params params{handles, 0, 1, &merged};
       return long{vorn_merge(f.session, &params)};
     },
     -1, ENOMEM},
    {"import of an unknown type",
     {},
     [](Fixture& f) {
       vorn_import_params params;
       std::memset(&params, 0, sizeof params);
       params.type = 7;
       return long{vorn_import(f.session, &params)};
     },
     -1,
     EINVAL},
    {"async wait without callback",
     {},
     [](Fixture& f) {
       vorn_callback_params params = WaitOn(f.object);
       params.cb_func = nullptr;
       return long{vorn_async_wait(f.session, &params)};
     },
     -1,
     EINVAL},
    {"async wait out of memory", [] { platform_testing::FailTrackedAllocation(1); },
     [](Fixture& f) {
       vorn_callback_params params = WaitOn(f.object);
       return long{vorn_async_wait(f.session, &params)};
     },
     -1, ENOMEM},
    {"async wait with the table full",
     {},
     [](Fixture& f) {
       vorn_callback_params params = WaitOn(f.object);
       for (int i = 0; i < 256; ++i) {
         if (vorn_async_wait(f.session, &params) != 0) return long{-2};
       }
       return long{vorn_async_wait(f.session, &params)};
     },
     -1,
     ENOSPC},
    {"cancel of no wait",
     {},
     [](Fixture& f) {
       vorn_callback_params params = WaitOn(f.object);
       return long{vorn_cancel_async_wait(f.session, &params)};
     },
     -1,
     ENOENT},
    {"wait on a status it cannot return",
     {},
     [](Fixture& f) {
       if (vorn_signal(f.session, f.object, static_cast<vorn_signal_status>(3)) != 0) return -2L;
       return long{vorn_wait(f.session, f.object, 0)};
     },
     -1,
     EPROTO},
};

class ErrnoTest : public ::testing::TestWithParam<ErrnoCase> {
 protected:
  void SetUp() override {
    platform_testing::ResetAll();
    vorn_model::Reset();
  }
  void TearDown() override { platform_testing::ResetAll(); }
};

TEST_P(ErrnoTest, RefusalSetsItsReason) {
  const ErrnoCase& c = GetParam();
  LogCapture quiet;
  Session session;
  Fixture fixture{session.get(), CreateObject(session.get())};
  if (c.arm) c.arm();
  errno = 0;
  const long result = c.call(fixture);
  const int error = errno;
  platform_testing::ResetAll();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(error, c.error) << "errno " << strerror(error) << ", wanted " << strerror(c.error);
}

INSTANTIATE_TEST_SUITE_P(EveryRefusal, ErrnoTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrnoCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vorn_test
