// SPDX-License-Identifier: Apache-2.0
// Flood: bursts of 256 waits armed on 256 objects of one session, completed by 1 to 8
// signalling threads at once. The figure is the time per callback from the first signal of a
// burst to its last callback (callbacks_per_s is its inverse); signal_ns is the mean time of
// one signal call, which with eight signallers is the signal storm. Arming and releasing are
// not timed; each signaller arms the waits it completes. The baseline is a pipeline written by
// hand for the same driver: raw create, register and signal commands on a descriptor of its
// own, a poll thread that reads every queued completion record and a mutex+condvar queue to as
// many workers as a session has job threads.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "raw_path.h"
#include "sync.h"
#include "vorn.h"

namespace {

using vorn_bench::NowNs;
using vorn_bench::Pair;
using vorn_bench::Side;

constexpr int kBurst = 256;

// Callbacks of the current burst count here; the one that completes it stamps the time.
struct Arrivals {
  std::atomic<int> count{0};
  std::atomic<int> target{0};
  std::mutex lock;
  std::condition_variable done;
  int64_t lastNs = 0;  // guarded by lock

  void Arrive() {
    if (count.fetch_add(1) + 1 != target.load()) return;
    std::lock_guard<std::mutex> hold(lock);
    lastNs = NowNs();
    done.notify_all();
  }
  void Begin(int burstEnd) {
    std::lock_guard<std::mutex> hold(lock);
    lastNs = 0;
    target = burstEnd;
  }
  // The last callback's time.
  int64_t Await() {
    std::unique_lock<std::mutex> hold(lock);
    done.wait(hold, [this] { return lastNs != 0; });
    return lastNs;
  }
};

// Threads that each run their share of a burst when released. They sleep between runs, and a
// share may wait at Gather() until every thread is awake, so that wake-ups do not stretch a
// burst.
class Signallers {
 public:
  explicit Signallers(int count) : starts_(count), signalNs_(count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Signallers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      ++generation_;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Signallers(const Signallers&) = delete;
  Signallers& operator=(const Signallers&) = delete;

  int count() const { return static_cast<int>(threads_.size()); }
  // Runs share(i) on thread i; returns when every share has ended.
  void Run(std::function<void(int)> share) {
    std::unique_lock<std::mutex> hold(lock_);
    share_ = std::move(share);
    finished_ = 0;
    gathered_ = 0;
    ++generation_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return finished_ == count(); });
  }
  void Gather() {
    gathered_.fetch_add(1);
    while (gathered_.load() != count()) std::this_thread::yield();
  }
  // The first start of the last run.
  int64_t FirstStartNs() const {
    int64_t first = starts_[0];
    for (int64_t s : starts_) first = s < first ? s : first;
    return first;
  }
  // Every thread's time inside its signal calls so far.
  int64_t SignalNs() const {
    int64_t sum = 0;
    for (int64_t s : signalNs_) sum += s;
    return sum;
  }
  void AddSignalNs(int i, int64_t ns) { signalNs_[i] += ns; }
  void MarkStart(int i) { starts_[i] = NowNs(); }

 private:
  void Loop(int i) {
    int seen = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] { return generation_ != seen; });
      seen = generation_;
      if (stopping_) return;
      hold.unlock();
      share_(i);
      hold.lock();
      if (++finished_ == count()) changed_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  std::vector<int64_t> starts_;    // written by thread i during a run, read after it
  std::vector<int64_t> signalNs_;  // likewise
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void(int)> share_;  // guarded by lock_, as are the three below
  int generation_ = 0;
  int finished_ = 0;
  bool stopping_ = false;
  std::atomic<int> gathered_{0};
};

// Thread i's objects of a burst: every count-th from i.
template <typename Signal>
void SignalShare(Signallers& signallers, int i, Signal signal) {
  signallers.Gather();
  signallers.MarkStart(i);
  const int64_t start = NowNs();
  for (int k = i; k < kBurst; k += signallers.count()) signal(k);
  signallers.AddSignalNs(i, NowNs() - start);
}

void Report(benchmark::State& state, Pair& pair, int64_t timedNs, const Signallers& signallers) {
  const double callbacks = static_cast<double>(state.iterations()) * kBurst;
  if (callbacks == 0) return;
  pair.Figure("ns", static_cast<double>(timedNs) / callbacks, true);
  pair.Figure("signal_ns", static_cast<double>(signallers.SignalNs()) / callbacks, false);
  state.counters["callbacks_per_s"] = callbacks * 1e9 / static_cast<double>(timedNs);
}

// --- library ---

void OnCallback(uint32_t, int32_t, void* arrivals) {
  static_cast<Arrivals*>(arrivals)->Arrive();
}

bool Arm(vorn_session* session, uint32_t* handle, Arrivals* arrivals) {
  vorn_create_params create = {"bench-flood", handle, 0, 0};
  if (vorn_create(session, &create) != 0) return false;
  vorn_callback_params wait = {*handle, OnCallback, arrivals, nullptr, 0};
  return vorn_async_wait(session, &wait) == 0;
}

void Library(benchmark::State& state, int count) {
  vorn_session* session = vorn_bench::SharedSession();
  if (session == nullptr) vorn_bench::Fail(state, "no session");
  Signallers signallers(count);
  Arrivals arrivals;
  uint32_t handles[kBurst] = {};
  std::atomic<bool> failed{false};
  int64_t timedNs = 0;
  Pair pair(state, "flood/callbacks/signallers:" + std::to_string(count), Side::kLibrary);
  for (auto _ : state) {
    // Each signaller arms the waits it completes, as a client thread would.
    signallers.Run([&](int i) {
      for (int k = i; k < kBurst; k += signallers.count()) {
        if (!Arm(session, &handles[k], &arrivals)) failed = true;
      }
    });
    if (failed) {
      vorn_bench::Fail(state, "vorn_create or vorn_async_wait failed");
      break;
    }
    arrivals.Begin(arrivals.count.load() + kBurst);
    signallers.Run([&](int i) {
      SignalShare(signallers, i, [&](int k) {
        if (vorn_signal(session, handles[k], VORN_SIGNAL_SUCCESS) != 0) failed = true;
      });
    });
    if (failed) {
      vorn_bench::Fail(state, "vorn_signal failed");
      break;
    }
    timedNs += arrivals.Await() - signallers.FirstStartNs();
    for (uint32_t handle : handles) vorn_release(session, handle);
  }
  Report(state, pair, timedNs, signallers);
}

// --- baseline ---

void OnRawCompletion(void* arrivals) {
  static_cast<Arrivals*>(arrivals)->Arrive();
}

void Baseline(benchmark::State& state, int count) {
  vorn_bench::Raw client;
  if (!client.ok()) vorn_bench::Fail(state, "no device");
  vorn_bench::RawPath path(client.fd());
  Signallers signallers(count);
  Arrivals arrivals;
  uint32_t handles[kBurst] = {};
  std::vector<vorn_bench::Waiter> waiters(kBurst, vorn_bench::Waiter{OnRawCompletion, &arrivals});
  std::atomic<bool> failed{false};
  int64_t timedNs = 0;
  Pair pair(state, "flood/callbacks/signallers:" + std::to_string(count), Side::kBaseline);
  for (auto _ : state) {
    signallers.Run([&](int i) {
      for (int k = i; k < kBurst; k += signallers.count()) {
        handles[k] = vorn_bench::raw::Create(client.fd(), "bench-flood");
        if (handles[k] == 0 || !path.Register(handles[k], &waiters[k])) failed = true;
      }
    });
    if (failed) {
      vorn_bench::Fail(state, "raw create or register failed");
      break;
    }
    arrivals.Begin(arrivals.count.load() + kBurst);
    signallers.Run([&](int i) {
      SignalShare(signallers, i, [&](int k) {
        if (!vorn_bench::raw::Signal(client.fd(), handles[k], VORN_SIGNAL_SUCCESS)) failed = true;
      });
    });
    if (failed) {
      vorn_bench::Fail(state, "raw signal failed");
      break;
    }
    timedNs += arrivals.Await() - signallers.FirstStartNs();
    for (uint32_t handle : handles) vorn_bench::raw::Release(client.fd(), handle);
  }
  Report(state, pair, timedNs, signallers);
}

bool RegisterAll() {
  for (int signallers : {1, 2, 4, 8}) {
    vorn_bench::RegisterPair("flood/callbacks/signallers:" + std::to_string(signallers),
                             [signallers](benchmark::State& state, Side side) {
                               side == Side::kLibrary ? Library(state, signallers)
                                                      : Baseline(state, signallers);
                             });
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
