// SPDX-License-Identifier: Apache-2.0
// Description: handle operations against the driver model with nothing scripted: a wait ends
// when another thread signals, a merge completes when its last member is signalled, and a
// descriptor from vorn_get_fd becomes readable once its object is signalled; after a refused
// command errno is the driver's reason, also when the failure's log line cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "handle_test_util.h"
#include "stderr_redirect.h"
#include "vorn_model/controls.h"

namespace handles_test {
namespace {

// Waits on an object on a thread of its own; the result is read once it has returned.
class Waiter {
 public:
  Waiter(vorn_session* session, uint32_t h)
      : thread_([this, session, h] {
          result_ = vorn_wait(session, h, kLongTimeout);
          returned_.store(true);
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_.load(); }
  int Join() {
    thread_.join();
    return result_;
  }

 private:
  int result_ = 0;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

using HandleEndToEndTest = HandleTest;

TEST_F(HandleEndToEndTest, SignalEndsWaitOnAnotherThread) {
  Waiter waiter(session(), a_);
  EXPECT_FALSE(waiter.returned());
  EXPECT_EQ(vorn_signal(session(), a_, 70), 0);
  EXPECT_EQ(waiter.Join(), 70);
}

TEST_F(HandleEndToEndTest, MergeCompletesWithItsLastMember) {
  const uint32_t c = vorn_test::CreateObject(session(), "object-c");
  uint32_t members[] = {a_, b_, c};
  uint32_t merged = 0;
  vorn_merge_params params{members, 0, 3, &merged};
  ASSERT_EQ(vorn_merge(session(), &params), 0);
  ASSERT_NE(merged, 0u);
  const int pending = vorn_get_status(session(), merged);

  Waiter waiter(session(), merged);
  EXPECT_EQ(vorn_signal(session(), a_, VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(vorn_signal(session(), b_, VORN_SIGNAL_SUCCESS), 0);
  EXPECT_FALSE(waiter.returned());
  EXPECT_EQ(vorn_get_status(session(), merged), pending);
  EXPECT_EQ(vorn_signal(session(), c, VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(waiter.Join(), VORN_SIGNAL_SUCCESS);
}

TEST_F(HandleEndToEndTest, MergeCarriesMembersCustomStatus) {
  uint32_t members[] = {a_, b_};
  uint32_t merged = 0;
  vorn_merge_params params{members, 0, 2, &merged};
  ASSERT_EQ(vorn_merge(session(), &params), 0);
  EXPECT_EQ(vorn_signal(session(), a_, 70), 0);
  EXPECT_EQ(vorn_signal(session(), b_, VORN_SIGNAL_SUCCESS), 0);
  EXPECT_EQ(vorn_wait(session(), merged, kLongTimeout), 70);
}

TEST_F(HandleEndToEndTest, DescriptorReadableOnceSignalled) {
  const int modelDescriptors = vorn_model::OpenDescriptorCount();
  const int fd = vorn_get_fd(session(), a_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), modelDescriptors + 1);
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 0), 0);

  EXPECT_EQ(vorn_signal(session(), a_, VORN_SIGNAL_SUCCESS), 0);
  entry.revents = 0;
  EXPECT_EQ(poll(&entry, 1, 60000), 1);
  EXPECT_TRUE(entry.revents & POLLIN);

  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(vorn_model::OpenDescriptorCount(), modelDescriptors);
}

TEST_F(HandleEndToEndTest, RefusedCommandLeavesTheDriversErrno) {
  constexpr uint32_t kNeverIssued = 0x7ffffff0;
  ASSERT_EQ(vorn_signal(session(), a_, VORN_SIGNAL_SUCCESS), 0);
  struct Case {
    char const* call;
    int (*run)(vorn_session* session, uint32_t signalled);
    int err;  // the driver model's errno for it
  };
  Case const cases[] = {
      {"release", [](vorn_session* s, uint32_t) { return vorn_release(s, kNeverIssued); }, ENOENT},
      {"get_status", [](vorn_session* s, uint32_t) { return vorn_get_status(s, kNeverIssued); },
       ENOENT},
      {"signal again",
       [](vorn_session* s, uint32_t h) { return vorn_signal(s, h, VORN_SIGNAL_SUCCESS); },
       EALREADY},
      {"get_fd", [](vorn_session* s, uint32_t) { return vorn_get_fd(s, kNeverIssued); }, ENOENT},
  };
  // The failure lines go to a stderr that refuses every write.
  int const full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  for (Case const& c : cases) {
    int result = 0;
    int err = 0;
    {
      vorn_test::StderrRedirect toFull(full);
      ASSERT_TRUE(toFull.ok());
      errno = 0;
      result = c.run(session(), a_);
      err = errno;
    }
    EXPECT_EQ(result, -1) << c.call;
    EXPECT_EQ(err, c.err) << c.call;
  }
  close(full);
}

}  // namespace
}  // namespace handles_test
