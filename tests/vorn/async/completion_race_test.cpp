// SPDX-License-Identifier: Apache-2.0
// Description: completions and cancellations of the same waits racing across threads. Every
// accepted wait ends in exactly one callback, a wait without client data in none, and the
// session leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "vorn_test_support.h"

namespace vorn_test {
namespace {

constexpr int kRounds = 100;
constexpr int kWaitsPerRound = 16;  // the last one of each round has no client data
constexpr auto kStatus = static_cast<vorn_signal_status>(70);

struct Tally {
  std::atomic<int> completions{0};
  std::atomic<int> cancellations{0};
  std::atomic<int> wrongStatus{0};
};

void OnComplete(uint32_t, int32_t status, void* data) {
  auto* tally = static_cast<Tally*>(data);
  if (status != kStatus) ++tally->wrongStatus;
  ++tally->completions;
}
void OnCancel(uint32_t, int32_t status, void* data) {
  auto* tally = static_cast<Tally*>(data);
  if (status != VORN_SIGNAL_CANCELLED) ++tally->wrongStatus;
  ++tally->cancellations;
}
std::atomic<int> nullDataCalls{0};
void OnNullData(uint32_t, int32_t, void*) {
  ++nullDataCalls;
}

// One object, its waits, and the threads that race to complete and cancel them.
void RunRound(vorn_session* session, int cancellers, Tally* tallies, int* cancelResults) {
  const uint32_t h = CreateObject(session);
  std::vector<vorn_callback_params> params(kWaitsPerRound);
  for (int i = 0; i < kWaitsPerRound; ++i) {
    const bool withData = i != kWaitsPerRound - 1;
    params[i] = withData ? vorn_callback_params{h, OnComplete, &tallies[i], OnCancel, 0}
                         : vorn_callback_params{h, OnNullData, nullptr, OnNullData, 0};
    ASSERT_EQ(vorn_async_wait(session, &params[i]), 0);
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    EXPECT_EQ(vorn_signal(session, h, kStatus), 0);
  });
  for (int c = 0; c < cancellers; ++c) {
    threads.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      for (int i = c; i < kWaitsPerRound; i += cancellers) {
        cancelResults[i] = vorn_cancel_async_wait(session, &params[i]);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(vorn_release(session, h), 0);
  // The round's callbacks free its slots; on a loaded machine the next round could otherwise
  // find the table full.
  const auto ended = [&] {
    for (int i = 0; i < kWaitsPerRound - 1; ++i) {
      if (tallies[i].completions + tallies[i].cancellations == 0) return false;
    }
    return true;
  };
  for (int tries = 0; tries < 10000 && !ended(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class CompletionCancelRaceTest : public ::testing::TestWithParam<int> {};

TEST_P(CompletionCancelRaceTest, EveryAcceptedWaitEndsInExactlyOneCallback) {
  const int cancellers = GetParam();
  vorn_model::Reset();
  nullDataCalls = 0;
  const ResourceSnapshot before;
  std::vector<Tally> tallies(kRounds * kWaitsPerRound);
  std::vector<int> cancelResults(tallies.size(), 1);
  {
    Session session;
    for (int round = 0; round < kRounds; ++round) {
      RunRound(session.get(), cancellers, &tallies[round * kWaitsPerRound],
               &cancelResults[round * kWaitsPerRound]);
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(session.Close(), 0);
  }
  int cancelled = 0;
  for (size_t i = 0; i < tallies.size(); ++i) {
    if (i % kWaitsPerRound == kWaitsPerRound - 1) continue;
    SCOPED_TRACE(testing::Message() << "wait " << i << ", cancel returned " << cancelResults[i]);
    const Tally& t = tallies[i];
    EXPECT_EQ(t.completions + t.cancellations, 1);
    EXPECT_EQ(t.wrongStatus, 0);
    EXPECT_TRUE(cancelResults[i] == 0 || cancelResults[i] == -1);
    // A cancel that failed must leave the completion to run.
    if (cancelResults[i] == -1) {
      EXPECT_EQ(t.cancellations, 0);
    }
    cancelled += t.cancellations;
  }
  EXPECT_EQ(nullDataCalls, 0);
  RecordProperty("cancelled", cancelled);
  before.ExpectUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Cancellers, CompletionCancelRaceTest, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

}  // namespace
}  // namespace vorn_test

namespace vorn_test {
namespace {

// Regression: a cancellation looked its wait up, the wait then timed out, and a new wait on the
// same object took the freed slot before the deregister command went out. The driver withdrew
// the new wait, and its owner got the other caller's cancel callback in place of its own; later
// the library armed the newcomer again instead, which moved its deadline and, when that failed,
// still cancelled it. The slot now stays out of reach until the cancellation is done with it.
enum class Window {
  kNewcomer,         // only the newcomer registers in the window
  kRegisterRefused,  // and the driver's next register command would fail
  kTableFilled,      // and other waits then fill every free slot
};

struct ReuseCase {
  const char* name;
  Window window;
  bool newcomerHasCancel;  // the newcomer registers a cancel callback
};
std::ostream& operator<<(std::ostream& os, const ReuseCase& c) {
  return os << c.name;
}

struct SlotReuse {
  const ReuseCase* c;
  vorn_session* session;
  uint32_t handle;
  CallbackRecorder* timedOut;
  CallbackRecorder* newcomer;
  CallbackRecorder* filler;
  std::thread::id canceller;
  std::atomic<bool> fired{false};
  int fillers = 0;
};

// Runs on the cancelling thread between its lookup and its deregister command.
void RegisterInTheWindow(char const* line, void* arg) {
  auto* reuse = static_cast<SlotReuse*>(arg);
  if (std::this_thread::get_id() != reuse->canceller) return;
  if (std::strstr(line, "Calling deregister cb with info") == nullptr) return;
  if (reuse->fired.exchange(true)) return;
  ASSERT_TRUE(reuse->timedOut->WaitFor(1));
  vorn_callback_params params = reuse->newcomer->Params(reuse->handle);
  if (!reuse->c->newcomerHasCancel) params.cancel_cb_func = nullptr;
  EXPECT_EQ(vorn_async_wait(reuse->session, &params), 0);
  if (reuse->c->window == Window::kRegisterRefused) {
    vorn_model::Script refuse;
    refuse.ret = -1;
    refuse.err = ENOMEM;
    vorn_model::ScriptNext(4, refuse);
  }
  if (reuse->c->window == Window::kTableFilled) {
    vorn_callback_params filler = reuse->filler->Params(reuse->handle);
    while (vorn_async_wait(reuse->session, &filler) == 0) ++reuse->fillers;
  }
}

size_t RegisterCommands(const std::vector<vorn_model::TraceEntry>& trace) {
  return static_cast<size_t>(
      std::count_if(trace.begin(), trace.end(), [](const auto& e) { return e.cmd == 4; }));
}

class CancelSlotReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(CancelSlotReuseTest, WaitInTheFreedSlotKeepsItsOwnEnd) {
  const ReuseCase& c = GetParam();
  vorn_model::Reset();
  // Blocks only: the model's timer thread starts with the first time-out and stays.
  const long blocksBefore = platform_testing::LiveTrackedBlocks();
  {
    LogCapture capture;
    Session session;
    CallbackRecorder timedOut;
    CallbackRecorder newcomer;
    CallbackRecorder filler;
    SlotReuse reuse{&c,        session.get(), CreateObject(session.get()), &timedOut,
                    &newcomer, &filler,       std::this_thread::get_id()};
    vorn_callback_params params = timedOut.Params(reuse.handle, /*timeout ms=*/20);
    ASSERT_EQ(vorn_async_wait(session.get(), &params), 0);

    vorn_model::StartTrace();
    platform_testing::SetLogHook(RegisterInTheWindow, &reuse);
    // The wait it looked up has ended: the driver refuses to withdraw it.
    EXPECT_EQ(vorn_cancel_async_wait(session.get(), &params), -1);
    platform_testing::SetLogHook(nullptr, nullptr);
    vorn_model::StopTrace();
    ASSERT_TRUE(reuse.fired);
    // The newcomer was registered once: its deadline never started again.
    EXPECT_EQ(RegisterCommands(vorn_model::TakeTrace()), 1u + reuse.fillers);

    ASSERT_EQ(vorn_signal(session.get(), reuse.handle, kStatus), 0);
    ASSERT_TRUE(newcomer.WaitFor(1));
    EXPECT_FALSE(newcomer.first().cancelled);
    EXPECT_EQ(newcomer.first().status, kStatus);
    ASSERT_TRUE(filler.WaitFor(reuse.fillers));
    EXPECT_FALSE(timedOut.first().cancelled);
    EXPECT_EQ(timedOut.first().status, -110);
    EXPECT_EQ(vorn_release(session.get(), reuse.handle), 0);
    ASSERT_EQ(session.Close(), 0);
    EXPECT_EQ(timedOut.count(), 1u);
    EXPECT_EQ(newcomer.count(), 1u);
  }
  EXPECT_EQ(platform_testing::LiveTrackedBlocks(), blocksBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CancelSlotReuseTest,
    ::testing::Values(ReuseCase{"Newcomer", Window::kNewcomer, true},
                      ReuseCase{"RegisterRefused", Window::kRegisterRefused, true},
                      ReuseCase{"RegisterRefusedNoCancelCallback", Window::kRegisterRefused, false},
                      ReuseCase{"TableFilled", Window::kTableFilled, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
