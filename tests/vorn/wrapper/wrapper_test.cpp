// SPDX-License-Identifier: Apache-2.0
// Description: the C++ wrapper vorn.hpp against the driver model: handles and sessions end
// exactly once however they are moved, failures carry the driver's errno, and an async wait's
// callable runs once (completion, cancellation) or is destroyed unrun (refusal, close).
#include "vorn.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

#include "vorn_test_support.h"

namespace {

using vorn_test::LogCapture;
using vorn_test::ResourceSnapshot;

constexpr int32_t kCustom = 70;

vorn::Session OpenSession() {
  auto session = vorn::Session::Open("wrapper-test");
  EXPECT_TRUE(session.ok()) << session.error();
  return std::move(session).value();
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { vorn_model::Reset(); }
  LogCapture log_{false};  // refusals below are expected; keep their lines out of the output
};

TEST_F(WrapperTest, ObjectsAndSessionsEndOnceWhateverTheirMoves) {
  const ResourceSnapshot before;
  {
    vorn::Session session = OpenSession();
    auto made = session.Create("moved");
    ASSERT_TRUE(made.ok()) << made.error();
    vorn::Object first = std::move(made).value();
    const uint32_t handle = first.handle();
    vorn::Object second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.handle(), handle);
    EXPECT_TRUE(second.Signal(kCustom).ok());
    vorn::Session moved = std::move(session);
    EXPECT_FALSE(session);
    EXPECT_EQ(vorn_get_status(moved.get(), handle), kCustom);
    second = vorn::Object();  // releases now
    EXPECT_EQ(vorn_release(moved.get(), handle), -1) << "released twice or never";
    EXPECT_EQ(errno, ENOENT);
  }
  before.ExpectUnchanged();
}

// Destruction order is the caller's: an Object destroyed after its Session must not reach
// the closed session.
TEST_F(WrapperTest, AnObjectOutlivingItsSessionIsInert) {
  vorn::Object object;
  {
    vorn::Session session = OpenSession();
    object = session.Create().value();
    ASSERT_TRUE(session.Close().ok());
    EXPECT_FALSE(object.Signal(kCustom).ok());
  }
  EXPECT_TRUE(object.Release().ok());
}

// From its own callable a close cannot happen; the session must stay usable, not be dropped.
TEST_F(WrapperTest, ClosingFromItsOwnCallableFailsAndKeepsTheSession) {
  vorn::Session session = OpenSession();
  vorn::Object object = session.Create().value();
  std::promise<int> closeError;
  auto closed = closeError.get_future();
  ASSERT_TRUE(session
                  .AsyncWait(object,
                             [&session, &closeError](int32_t) {
                               closeError.set_value(session.Close().error());
                             })
                  .ok());
  ASSERT_TRUE(object.Signal(kCustom).ok());
  EXPECT_EQ(closed.get(), EDEADLK);
  EXPECT_TRUE(session.Create().ok());
}

// A failed close consumes the session all the same: its Objects must not reach it after.
TEST_F(WrapperTest, AFailedCloseLeavesItsObjectsInert) {
  vorn::Session session = OpenSession();
  vorn::Object object = session.Create().value();
  vorn_model::FailNextClose(EIO);
  const auto closed = session.Close();
  EXPECT_FALSE(closed.ok());
  EXPECT_FALSE(object.Signal(kCustom).ok());
  EXPECT_TRUE(object.Release().ok());
}

TEST_F(WrapperTest, FailuresCarryTheErrnoAndValuesTheResult) {
  vorn::Session session = OpenSession();
  vorn::Object object = session.Create().value();
  EXPECT_EQ(object.Status().value(), 0);
  ASSERT_TRUE(object.Signal(VORN_SIGNAL_SUCCESS).ok());

  const auto again = object.Signal(kCustom);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), EALREADY);
  EXPECT_EQ(object.Wait().value(), VORN_SIGNAL_SUCCESS);
  EXPECT_EQ(object.Wait(0).value(), VORN_SIGNAL_SUCCESS);

  const auto imported = session.Import(0xdeadbeef);
  EXPECT_FALSE(imported.ok());
  EXPECT_EQ(imported.error(), ENOENT);
  EXPECT_FALSE(imported.value());

  const auto fd = object.Fd();
  ASSERT_TRUE(fd.ok()) << fd.error();
  close(fd.value());
}

TEST_F(WrapperTest, WaitForEverReturnsOnceSignalled) {
  vorn::Session session = OpenSession();
  vorn::Object object = session.Create().value();
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    object.Signal(kCustom);
  });
  // Read as a short or negative time-out, the forever value would time out at once.
  const auto status = object.Wait(VORN_WAIT_FOREVER);
  signaller.join();
  EXPECT_EQ(status.value(), kCustom);
}

// A callable that only moves, and counts its destruction through what it owns.
struct Recorder {
  std::shared_ptr<int> alive;
  std::unique_ptr<std::promise<int32_t>> done;
  void operator()(int32_t status) { done->set_value(status); }
};

Recorder MakeRecorder(std::weak_ptr<int>* alive, std::future<int32_t>* status) {
  Recorder recorder{std::make_shared<int>(0), std::make_unique<std::promise<int32_t>>()};
  *alive = recorder.alive;
  *status = recorder.done->get_future();
  return recorder;
}

TEST_F(WrapperTest, AsyncWaitRunsItsCallableOnceThenDestroysIt) {
  struct Case {
    const char* name;
    bool cancel;
    int32_t status;
  };
  for (const Case& c :
       {Case{"completed", false, kCustom}, Case{"cancelled", true, VORN_SIGNAL_CANCELLED}}) {
    SCOPED_TRACE(c.name);
    vorn::Session session = OpenSession();
    vorn::Object object = session.Create().value();
    std::weak_ptr<int> alive;
    std::future<int32_t> status;
    auto token = session.AsyncWait(object, MakeRecorder(&alive, &status));
    ASSERT_TRUE(token.ok()) << token.error();
    if (c.cancel) {
      ASSERT_TRUE(session.Cancel(object, token.value()).ok());
    } else {
      ASSERT_TRUE(object.Signal(c.status).ok());
    }
    EXPECT_EQ(status.get(), c.status);
    // Once run, the token names nothing: no second cancel, not even of a later wait that
    // reuses the address.
    ASSERT_TRUE(session.AsyncWait(object, [](int32_t) {}).ok());
    const auto stale = session.Cancel(object, token.value());
    EXPECT_EQ(stale.error(), ENOENT);
    ASSERT_TRUE(session.Close().ok());
    EXPECT_TRUE(alive.expired());
  }
}

TEST_F(WrapperTest, AWaitThatNeverRunsDestroysItsCallable) {
  vorn::Session session = OpenSession();
  vorn::Object object = session.Create().value();
  std::weak_ptr<int> refusedAlive, armedAlive;
  std::future<int32_t> refusedStatus, armedStatus;

  const uint32_t gone = session.Create().value().handle();  // released at once
  const auto refused =
      session.AsyncWait(session.Adopt(gone), MakeRecorder(&refusedAlive, &refusedStatus));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ENOENT);
  EXPECT_TRUE(refusedAlive.expired());

  ASSERT_TRUE(session.AsyncWait(object, MakeRecorder(&armedAlive, &armedStatus)).ok());
  EXPECT_FALSE(armedAlive.expired());
  object.Release();
  ASSERT_TRUE(session.Close().ok());
  EXPECT_TRUE(armedAlive.expired()) << "the callable of a wait still armed at close leaked";
}

}  // namespace
