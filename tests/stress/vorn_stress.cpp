// SPDX-License-Identifier: Apache-2.0
// vorn_stress: many asynchronous waits from many threads against the driver model, with
// random signals and cancellations racing the completions.
//
//   vorn_stress [--registrations N] [--threads T] [--sessions S] [--seed X]
//
// Every registration ends in exactly one callback (its completion or its cancellation),
// except those without client data, which end in none; a cancellation that failed leaves the
// completion to run; nothing stays allocated once the sessions end. Prints a one-line summary
// and exits 0, or names every violation on stderr and exits 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform_testing/controls.h"
#include "vorn.h"
#include "vorn_model/controls.h"

namespace {

constexpr int kOutstandingPerSession = 200;  // of the table's 256 slots
constexpr int kMaxWaitsPerObject = 4;
constexpr int kNullDataOneIn = 256;
constexpr auto kStallLimit = std::chrono::seconds(30);

struct Options {
  uint64_t registrations = 1000000;
  int threads = 8;
  int sessions = 2;
  uint64_t seed = 1;
};

// One registration, its client data. The expected values are written before the wait is
// registered; the callbacks only count.
struct Outcome {
  uint32_t handle = 0;
  int32_t status = 0;  // the status its object is signalled with
  std::atomic<int>* outstanding = nullptr;
  std::atomic<int> completions{0};
  std::atomic<int> cancellations{0};
  std::atomic<int> wrongCalls{0};  // a handle or status other than expected
  int cancelResult = 1;            // 1: never cancelled
  bool cancelMustSucceed = false;  // cancelled while its object was not signalled
  bool withData = true;
};

std::atomic<uint64_t> progress{0};  // callbacks so far
std::atomic<int> nullDataCalls{0};
std::atomic<int> violations{0};

void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Violation(const char* format, ...) {
  if (violations++ < 20) {
    va_list args;
    va_start(args, format);
    std::fputs("vorn_stress: VIOLATION: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
  }
}

void Finish(Outcome* o) {
  o->outstanding->fetch_sub(1);
  progress.fetch_add(1);
}
void OnComplete(uint32_t h, int32_t status, void* data) {
  auto* o = static_cast<Outcome*>(data);
  if (h != o->handle || status != o->status) ++o->wrongCalls;
  ++o->completions;
  Finish(o);
}
void OnCancel(uint32_t h, int32_t status, void* data) {
  auto* o = static_cast<Outcome*>(data);
  if (h != o->handle || status != VORN_SIGNAL_CANCELLED) ++o->wrongCalls;
  ++o->cancellations;
  Finish(o);
}
void OnNullData(uint32_t, int32_t, void*) {
  ++nullDataCalls;
}

// Waits until `done` holds; a violation after kStallLimit without any callback.
template <typename Done>
bool AwaitProgress(Done done, const char* what) {
  uint64_t seen = progress.load();
  auto since = std::chrono::steady_clock::now();
  while (!done()) {
    std::this_thread::yield();
    const uint64_t now = progress.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > kStallLimit) {
      Violation("no callback for %lld s while %s", static_cast<long long>(kStallLimit.count()),
                what);
      return false;
    }
  }
  return true;
}

enum Mode {
  kSignal,        // arm, cancel some, signal the rest
  kSignalCancel,  // arm, signal, then cancel every one at once: the poll thread races
  kEarly,         // signal first, then arm: completions queue at once; cancel some
  kModes,
};

class Worker {
 public:
  Worker(vorn_session* session, int window, Outcome* outcomes, uint64_t count, uint64_t seed)
      : session_(session), window_(window), outcomes_(outcomes), count_(count), rng_(seed) {}

  void Run() {
    uint64_t next = 0;
    while (next < count_ && violations == 0) {
      const uint64_t wanted = 1 + rng_() % kMaxWaitsPerObject;
      const int waits = static_cast<int>(std::min({wanted, count_ - next, uint64_t(window_)}));
      if (!AwaitProgress([&] { return outstanding_ + waits <= window_; }, "throttled")) return;
      if (!Batch(&outcomes_[next], waits)) return;
      next += waits;
    }
  }
  std::atomic<int>& outstanding() { return outstanding_; }

 private:
  bool Batch(Outcome* batch, int waits) {
    uint32_t h = 0;
    vorn_create_params create{"stress", &h, 0, 0};
    if (vorn_create(session_, &create) != 0) {
      Violation("vorn_create failed");
      return false;
    }
    const auto mode = static_cast<Mode>(rng_() % kModes);
    const int32_t status =
        rng_() % 2 ? int32_t{VORN_SIGNAL_SUCCESS} : static_cast<int32_t>(65 + rng_() % 1000);
    std::vector<vorn_callback_params> params(waits);
    for (int i = 0; i < waits; ++i) {
      Outcome& o = batch[i];
      o.handle = h;
      o.status = status;
      o.outstanding = &outstanding_;
      o.withData = rng_() % kNullDataOneIn != 0;
      params[i] = o.withData ? vorn_callback_params{h, OnComplete, &o, OnCancel, 0}
                             : vorn_callback_params{h, OnNullData, nullptr, OnNullData, 0};
    }
    bool ok = true;
    if (mode == kEarly) ok = Signal(h, status);
    for (int i = 0; i < waits && ok; ++i) ok = Register(batch[i], params[i]);
    for (int i = 0; i < waits && ok; ++i) {
      if (mode == kSignal && rng_() % 2) Cancel(batch[i], params[i], true);
    }
    if (ok && mode != kEarly) ok = Signal(h, status);
    for (int i = 0; i < waits && ok; ++i) {
      if (mode == kSignalCancel || (mode == kEarly && rng_() % 2))
        Cancel(batch[i], params[i], false);
    }
    if (vorn_release(session_, h) != 0) Violation("vorn_release of %u failed", h);
    return ok;
  }

  bool Signal(uint32_t h, int32_t status) {
    if (vorn_signal(session_, h, static_cast<vorn_signal_status>(status)) == 0) return true;
    Violation("vorn_signal of %u failed", h);
    return false;
  }

  // A full table (-1) is waited out: the slots come back as callbacks arrive.
  bool Register(Outcome& o, vorn_callback_params& params) {
    for (;;) {
      if (o.withData) ++outstanding_;
      const int ret = vorn_async_wait(session_, &params);
      if (ret == 0) return true;
      if (o.withData) --outstanding_;
      if (ret != -1) {
        Violation("vorn_async_wait returned %d", ret);
        return false;
      }
      const uint64_t seen = progress.load();
      if (!AwaitProgress([&] { return progress.load() != seen; }, "the table was full")) {
        return false;
      }
    }
  }

  void Cancel(Outcome& o, vorn_callback_params& params, bool mustSucceed) {
    o.cancelMustSucceed = mustSucceed;
    o.cancelResult = vorn_cancel_async_wait(session_, &params);
  }

  vorn_session* const session_;
  const int window_;  // most callbacks this worker may have due at once
  Outcome* const outcomes_;
  const uint64_t count_;
  std::mt19937_64 rng_;
  std::atomic<int> outstanding_{0};  // registrations with data whose callback is still due
};

struct Totals {
  uint64_t completions = 0;
  uint64_t cancellations = 0;
  uint64_t withoutData = 0;
  uint64_t cancelOvertaken = 0;  // cancel returned 0, yet the completion ran
};

// Checks every registration against the rules, once all sessions have ended.
Totals Verify(const std::vector<Outcome>& outcomes) {
  Totals t;
  for (size_t id = 0; id < outcomes.size(); ++id) {
    const Outcome& o = outcomes[id];
    if (!o.withData) {
      ++t.withoutData;
      continue;
    }
    const int done = o.completions, cancelled = o.cancellations;
    t.completions += done;
    t.cancellations += cancelled;
    if (done + cancelled != 1) {
      Violation("registration %zu: %d completions and %d cancellations", id, done, cancelled);
    }
    if (o.wrongCalls != 0)
      Violation("registration %zu: callback with a wrong handle or status", id);
    if (o.cancelResult != 1 && o.cancelResult != 0 && o.cancelResult != -1) {
      Violation("registration %zu: vorn_cancel_async_wait returned %d", id, o.cancelResult);
    }
    if (o.cancelResult != 0 && cancelled != 0) {
      Violation("registration %zu: cancel callback after a cancellation that returned %d", id,
                o.cancelResult);
    }
    if (o.cancelResult == 0 && cancelled == 0) ++t.cancelOvertaken;
    if (o.cancelMustSucceed && (o.cancelResult != 0 || done != 0)) {
      Violation("registration %zu: cancelling an armed wait returned %d and %d completions", id,
                o.cancelResult, done);
    }
  }
  if (nullDataCalls != 0)
    Violation("%d callbacks ran for waits without data", nullDataCalls.load());
  return t;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    const unsigned long long n = value ? std::strtoull(value, &end, 10) : 0;
    if (value == nullptr || *end != '\0' || n == 0) return false;
    if (std::strcmp(argv[i], "--registrations") == 0) {
      options->registrations = n;
    } else if (std::strcmp(argv[i], "--threads") == 0 && n <= 256) {
      options->threads = static_cast<int>(n);
    } else if (std::strcmp(argv[i], "--sessions") == 0 && n <= 64) {
      options->sessions = static_cast<int>(n);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      options->seed = n;
    } else {
      return false;
    }
  }
  return options->sessions <= options->threads;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: vorn_stress [--registrations N] [--threads T] [--sessions S<=T] "
                 "[--seed X]\n");
    return 2;
  }
  platform_testing::DisableAllLogs();  // waits without data log an ERROR each
  const long baseline = platform_testing::LiveTrackedBlocks();

  std::vector<vorn_session*> sessions;
  for (int s = 0; s < options.sessions; ++s) {
    vorn_initialization_params init{"vorn_stress", 0, 0};
    sessions.push_back(vorn_initialize(&init));
    if (sessions.back() == nullptr) {
      std::fprintf(stderr, "vorn_stress: vorn_initialize failed\n");
      return 1;
    }
  }
  std::vector<Outcome> outcomes(options.registrations);
  std::vector<std::unique_ptr<Worker>> workers;
  uint64_t first = 0;
  for (int w = 0; w < options.threads; ++w) {
    const uint64_t count = options.registrations / options.threads +
                           (static_cast<uint64_t>(w) < options.registrations % options.threads);
    const int sharing = options.threads / options.sessions +
                        (w % options.sessions < options.threads % options.sessions);
    const int window = std::max(1, kOutstandingPerSession / sharing);
    workers.push_back(std::make_unique<Worker>(sessions[w % options.sessions], window,
                                               &outcomes[first], count, options.seed * 1000 + w));
    first += count;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  for (std::thread& t : threads) t.join();
  AwaitProgress(
      [&] {
        for (auto& worker : workers) {
          if (worker->outstanding() != 0) return false;
        }
        return true;
      },
      "waiting for the last callbacks");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (vorn_session* session : sessions) {
    if (vorn_uninitialize(session) != 0) Violation("vorn_uninitialize failed");
  }
  const Totals totals = Verify(outcomes);
  // Under valgrind frees bypass the stand-in's count; valgrind's own leak check stands in.
  const long leaked = platform_testing::LiveTrackedBlocks() - baseline;
  if (platform_testing::LiveTrackedBlocksExact() && leaked != 0) {
    Violation("%ld tracked blocks still live after the sessions ended", leaked);
  }
  if (vorn_model::OpenDescriptorCount() != 0) {
    Violation("%d driver descriptors still open after the sessions ended",
              vorn_model::OpenDescriptorCount());
  }
  if (violations != 0) {
    std::fprintf(stderr, "vorn_stress: FAILED with %d violations\n", violations.load());
    return 1;
  }
  std::printf("vorn_stress: %" PRIu64 " registrations, %d threads, %d sessions: %" PRIu64
              " completions, %" PRIu64 " cancellations (%" PRIu64
              " overtaken by their completion), %" PRIu64
              " without data; %.2f s, %.0f registrations/s\n",
              options.registrations, options.threads, options.sessions, totals.completions,
              totals.cancellations, totals.cancelOvertaken, totals.withoutData, seconds,
              options.registrations / seconds);
  return 0;
}
