// SPDX-License-Identifier: Apache-2.0
#include "bench.h"

#include <link.h>
#include <sys/utsname.h>
#include <vorn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "callback_latch.h"
#include "device_hint.h"
#include "format.h"
#include "latency_plot.h"

namespace vornctl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kProgressMarks = 10;
// Calls timed between two clock readings.
constexpr int kBlock = 64;
// A 99th percentile needs at least this many samples to be one of them rather than the
// largest.
constexpr size_t kMinSamplesForP99 = 100;
// The object is signalled before the first timed wait, so this limit matters only when vorn_wait
// fails to see that signal.
constexpr unsigned long kWaitMs = 1000;
// The "no callback within 2 s" message in AsyncWaitCallback spells this bound out, so change the
// two together.
constexpr std::chrono::milliseconds kCallbackBound{2000};

// One dot on stderr per tenth of an operation's calls.
class Progress {
 public:
  // The label is printed without a newline so that the dots follow it on the same line; the
  // destructor ends that line.
  Progress(const char* label, int total) : total_(total) {
    std::fprintf(stderr, "bench: %-26s ", label);
  }
  ~Progress() { std::fprintf(stderr, "\n"); }
  void Update(int done) {
    // Integer division rounds down, and the loop catches up on every mark due since the last
    // update. With a total of 100, a first update at 64 gives 640 / 100 = 6 dots at once, and the
    // update at 100 adds the other 4. A total of 0 skips the division and counts as complete.
    const int due = total_ > 0 ? done * kProgressMarks / total_ : kProgressMarks;
    for (; marks_ < due; ++marks_) std::fputc('.', stderr);
  }

 private:
  int total_;
  int marks_ = 0;
};

// What one operation returns to RunBench. The label is borrowed, not copied, so it must outlive
// the measurement; the operations pass string literals.
struct Measurement {
  explicit Measurement(const char* name) : label(name) {}
  const char* label;
  int calls = 0;
  nanoseconds elapsed{0};  // time inside the timed calls only
  std::string error;       // empty when every call succeeded
};

// Runs the operations on a session it borrows: RunBench opens and closes it. An operation reports
// failure through its Measurement and does not stop the ones after it.
class Bench {
 public:
  Bench(vorn_session* session, const BenchOptions& options)
      : session_(session), options_(options) {}

  Measurement CreateRelease();
  Measurement Signal();
  Measurement GetStatus();
  Measurement WaitSignalled();
  Measurement AsyncWaitCallback();
  const std::vector<nanoseconds>& latencies() const { return latencies_; }

 private:
  // Measures wall time since the operation began, untimed setup included. It is tested between
  // blocks, so a block already under way is completed first.
  bool OverBudget(Clock::time_point start) const {
    return Clock::now() - start > std::chrono::milliseconds(options_.budgetMs);
  }
  bool Create(uint32_t* handle, Measurement& m);
  void Release(uint32_t handle, Measurement& m);
  // Times `call` up to options_.iterations times within the budget, in blocks; it records
  // failures in m.error, which ends the run.
  template <typename Call>
  void TimeEach(Measurement& m, Call call) {
    Progress progress(m.label, options_.iterations);
    const auto start = Clock::now();
    while (m.calls < options_.iterations && m.error.empty() && !OverBudget(start)) {
      // The last block shrinks to what is left: 10000 iterations make 156 blocks of 64 (9984
      // calls) and one of 16.
      const int block = std::min(kBlock, options_.iterations - m.calls);
      int done = 0;
      const auto t0 = Clock::now();
      // A failing call ends the block but is still counted in `done`, because its time is part of
      // the elapsed figure too.
      while (done < block && m.error.empty()) {
        call();
        ++done;
      }
      m.elapsed += Clock::now() - t0;
      m.calls += done;
      progress.Update(m.calls);
    }
  }

  vorn_session* session_;
  BenchOptions options_;
  std::vector<nanoseconds> latencies_;  // vorn_signal to callback entry
  CallbackLatch latch_;  // outlives the session, so a wait left armed cannot outlive it
};

// On false, m.error is set and there is no handle to release, so callers must skip Release for it.
bool Bench::Create(uint32_t* handle, Measurement& m) {
  vorn_create_params params{};
  params.name = "bench";
  params.h_vorn = handle;
  const int32_t rc = vorn_create(session_, &params);
  if (rc != 0) m.error = "vorn_create returned " + std::to_string(rc);
  return rc == 0;
}

void Bench::Release(uint32_t handle, Measurement& m) {
  const int32_t rc = vorn_release(session_, handle);
  // Keeps the first error, so that a failed cleanup does not hide the failure that led to it.
  if (rc != 0 && m.error.empty()) m.error = "vorn_release returned " + std::to_string(rc);
}

// One counted call is a whole create and release pair, so the reported mean covers both.
Measurement Bench::CreateRelease() {
  Measurement m{"create + release"};
  TimeEach(m, [&] {
    uint32_t handle = 0;
    if (Create(&handle, m)) Release(handle, m);
  });
  return m;
}

// Does not use TimeEach because each signal gets an object of its own, and creating and releasing
// those must stay off the clock. Each round creates a batch, times only the signals, then releases
// the batch.
Measurement Bench::Signal() {
  Measurement m{"signal"};
  Progress progress(m.label, options_.iterations);
  const auto start = Clock::now();
  while (m.calls < options_.iterations && m.error.empty() && !OverBudget(start)) {
    uint32_t batch[kBlock] = {};
    const int count = std::min(kBlock, options_.iterations - m.calls);
    // Entries below `made` hold live objects. If a create fails part way, m.error keeps the signal
    // loop from starting, but the objects already made are still released below.
    int made = 0;
    while (made < count && Create(&batch[made], m)) ++made;
    const auto t0 = Clock::now();
    for (int i = 0; i < made && m.error.empty(); ++i) {
      const int32_t rc = vorn_signal(session_, batch[i], VORN_SIGNAL_SUCCESS);
      if (rc != 0) m.error = "vorn_signal returned " + std::to_string(rc);
    }
    m.elapsed += Clock::now() - t0;
    for (int i = 0; i < made; ++i) Release(batch[i], m);
    m.calls += made;
    progress.Update(m.calls);
  }
  return m;
}

// Polls one object that is never signalled. A negative return is taken as an error and any other
// value as a status.
Measurement Bench::GetStatus() {
  Measurement m{"get_status"};
  uint32_t handle = 0;
  if (!Create(&handle, m)) return m;
  TimeEach(m, [&] {
    const int32_t status = vorn_get_status(session_, handle);
    if (status < 0) m.error = "vorn_get_status returned " + std::to_string(status);
  });
  Release(handle, m);
  return m;
}

Measurement Bench::WaitSignalled() {
  Measurement m{"wait (already signalled)"};
  uint32_t handle = 0;
  if (!Create(&handle, m)) return m;
  const int32_t signalled = vorn_signal(session_, handle, VORN_SIGNAL_SUCCESS);
  // With the error set, TimeEach makes no call at all, and control still reaches the Release
  // below.
  if (signalled != 0) m.error = "vorn_signal returned " + std::to_string(signalled);
  TimeEach(m, [&] {
    const int32_t rc = vorn_wait(session_, handle, kWaitMs);
    // Success here is the status the object was signalled with, not 0 as for the create, signal
    // and release calls.
    if (rc != VORN_SIGNAL_SUCCESS) m.error = "vorn_wait returned " + std::to_string(rc);
  });
  Release(handle, m);
  return m;
}

// Each call arms a wait on a fresh object, signals it and waits for the callback; the
// latency sample runs from just before vorn_signal to the callback's first instruction.
Measurement Bench::AsyncWaitCallback() {
  Measurement m{"async_wait -> callback"};
  Progress progress(m.label, options_.samples);
  latch_.Clear();
  // A negative count cast to size_t would become enormous, hence the floor of 0.
  latch_.Reserve(static_cast<size_t>(std::max(options_.samples, 0)));
  latencies_.clear();
  const auto start = Clock::now();
  while (m.calls < options_.samples && m.error.empty() && !OverBudget(start)) {
    uint32_t handle = 0;
    if (!Create(&handle, m)) break;
    vorn_callback_params params{};
    params.h_vorn = handle;
    params.cb_func = &CallbackLatch::OnCallback;
    params.userdata = &latch_;
    // Two spans are timed: elapsed runs from here through arming, signalling and the wait for the
    // callback, while the latency sample starts at `signalled`, after arming.
    const auto t0 = Clock::now();
    int32_t rc = vorn_async_wait(session_, &params);
    const auto signalled = Clock::now();
    if (rc == 0) rc = vorn_signal(session_, handle, VORN_SIGNAL_SUCCESS);
    // The latch counts callbacks across the whole operation, and m.calls rises only once one has
    // arrived. After 3 completed calls this therefore waits for the 4th.
    const bool arrived = rc == 0 && latch_.WaitForCalls(m.calls + 1, kCallbackBound);
    m.elapsed += Clock::now() - t0;
    // Comes before the result is examined so that the object is released on every path, and after
    // the clock reading so that it is not timed.
    Release(handle, m);
    if (rc != 0) {
      m.error = "vorn_async_wait or vorn_signal returned " + std::to_string(rc);
    } else if (!arrived) {
      m.error = "no callback within 2 s";
    } else {
      // Waits are armed one at a time, so the latest call is the one for this object. Both time
      // points come from steady_clock, which makes the difference meaningful.
      latencies_.push_back(latch_.Last().entered - signalled);
      progress.Update(++m.calls);
    }
  }
  return m;
}

// Sorts its own copy, since the caller's samples must stay in measured order for the CSV. The
// index rounds down: of 2000 samples, the 99th percentile is 1999 * 99 / 100 = 1979 and the median
// 999. The plot's At uses the same formula, so both show the same figures.
nanoseconds Percentile(std::vector<nanoseconds> samples, int percent) {
  if (samples.empty()) return nanoseconds(0);
  std::sort(samples.begin(), samples.end());
  const size_t index = (samples.size() - 1) * static_cast<size_t>(percent) / 100;
  return samples[index];
}

// Whether the driver model serves this process (preloaded or linked) rather than a device.
bool ModelLoaded() {
  // dl_iterate_phdr stops at the first nonzero return from the callback and passes it on, so a
  // nonzero result means some loaded object's name matched.
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
               return std::strstr(name, "libvorn_model") != nullptr ? 1 : 0;
             },
             nullptr) != 0;
}

// What the figures were measured on: "driver model, libvorn 1.0.0, host NAME (Linux 6.1.0
// x86_64)".
std::string RunCaption() {
  std::string caption =
      Format("%s, libvorn %d.%d.%d", ModelLoaded() ? "driver model" : "device /dev/vorn_device",
             VORN_VERSION_MAJOR, VORN_VERSION_MINOR, VORN_VERSION_PATCH);
  utsname host{};
  if (uname(&host) == 0) {
    caption +=
        Format(", host %s (%s %s %s)", host.nodename, host.sysname, host.release, host.machine);
  }
  return caption;
}

// An output file, opened before the run so that a bad path is found before the wait.
class Output {
 public:
  // A null path means the output is not wanted, which is not a failure. Mode "w" empties an
  // existing file at once, before any measurement.
  explicit Output(const char* path) : path_(path) {
    if (path_ != nullptr) file_ = std::fopen(path_, "w");
    if (path_ != nullptr && file_ == nullptr) {
      std::fprintf(stderr, "vornctl bench: cannot open %s: %s\n", path_, std::strerror(errno));
    }
  }
  // Closes the file only if Release has not handed it over, as when RunBench returns early.
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same FILE a second time.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  bool wanted() const { return path_ != nullptr; }
  bool failed() const { return path_ != nullptr && file_ == nullptr; }
  const char* path() const { return path_; }
  // The writer closes it.
  FILE* Release() { return std::exchange(file_, nullptr); }

 private:
  const char* path_;
  FILE* file_ = nullptr;
};

void PrintRow(const Measurement& m) {
  // Whole nanoseconds, rounded down; an operation that completed no call prints 0 instead of
  // dividing by zero.
  const long long perCall = m.calls ? m.elapsed.count() / m.calls : 0;
  std::printf("  %-26s %8d %12lld\n", m.label, m.calls, perCall);
}

}  // namespace

int RunBench(const BenchOptions& options) {
  Output plot(options.plotPath);
  Output csv(options.csvPath);
  if (plot.failed() || csv.failed()) return 1;
  vorn_initialization_params params{"vornctl-bench", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  if (!session) {
    // Must run before anything else that could change errno, which it reads to tell a missing
    // device node from other failures.
    HintWhenNoDevice("bench");
    std::fprintf(stderr, "vornctl bench: vorn_initialize returned null\n");
    return 1;
  }
  std::printf(
      "vornctl bench: one session; %d calls per operation, %d timed callbacks, at most\n"
      "%d ms per operation; mean time per call\n",
      options.iterations, options.samples, options.budgetMs);
  Bench bench(session, options);
  std::vector<Measurement> results;
  results.push_back(bench.CreateRelease());
  results.push_back(bench.Signal());
  results.push_back(bench.GetStatus());
  results.push_back(bench.WaitSignalled());
  results.push_back(bench.AsyncWaitCallback());
  // Closed while `bench` is still alive, because its latch is the userdata of the waits armed on
  // this session. The result is kept and reported after the measurements.
  const int32_t closed = vorn_uninitialize(session);

  std::printf("  %-26s %8s %12s\n", "operation", "calls", "ns/call");
  int status = 0;
  for (const Measurement& m : results) {
    PrintRow(m);
    if (!m.error.empty()) {
      std::fprintf(stderr, "vornctl bench: %s: %s\n", m.label, m.error.c_str());
      status = 1;
    }
  }
  const auto& samples = bench.latencies();
  // With too few samples only the median is shown; with none, Percentile returns 0 and the line
  // reads 0.0 us.
  if (samples.size() >= kMinSamplesForP99) {
    std::printf("  signal -> callback entry: median %.1f us, p99 %.1f us (%s)\n",
                Percentile(samples, 50).count() / 1000.0, Percentile(samples, 99).count() / 1000.0,
                Samples(samples.size()).c_str());
  } else {
    std::printf("  signal -> callback entry: median %.1f us (%s; p99 needs %zu)\n",
                Percentile(samples, 50).count() / 1000.0, Samples(samples.size()).c_str(),
                kMinSamplesForP99);
  }
  std::string error;
  if (plot.wanted()) {
    // Release gives the FILE to the writer, which closes it even on failure, so the Output
    // destructor must no longer hold it. An empty sample set counts as a failure here, whereas the
    // CSV writer would produce just its header row.
    if (WriteLatencyPlot(plot.Release(), plot.path(), samples, RunCaption(), &error)) {
      std::printf("  latency histogram written to %s\n", plot.path());
    } else {
      std::fprintf(stderr, "vornctl bench: %s\n", error.c_str());
      status = 1;
    }
  }
  if (csv.wanted()) {
    if (WriteLatencyCsv(csv.Release(), csv.path(), samples, &error)) {
      std::printf("  latency samples written to %s\n", csv.path());
    } else {
      std::fprintf(stderr, "vornctl bench: %s\n", error.c_str());
      status = 1;
    }
  }
  if (closed != 0) {
    std::fprintf(stderr, "vornctl bench: vorn_uninitialize returned %d\n", closed);
    status = 1;
  }
  return status;
}

}  // namespace vornctl
