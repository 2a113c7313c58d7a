// SPDX-License-Identifier: Apache-2.0
// vorn_vm_bench [label] [iterations]: libvorn against a client written by hand for whichever
// driver serves /dev/vorn_device (the kernel module, or the model when it is preloaded). Both
// sides talk to the same driver: the hand-written one through raw ioctl, read and poll on a
// descriptor of its own. The two sides take turns inside one run, so that a host slowing
// down slows both. One line per figure:
//   - each handle call against the same ioctl sent directly (mean of alternating blocks);
//   - an isolated asynchronous wait (one signal at a time, every thread asleep before it):
//     process CPU per callback and the signal-to-callback p50, against a hand-written two-hop
//     path (a poll thread reading the records, a mutex-and-condvar queue to three workers)
//     and against one futex wake between two threads;
//   - a flood of completions from 1 and 8 signalling threads: callbacks per second and CPU
//     per callback, against the same hand-written pipeline;
//   - the process CPU per second of an idle session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_device.h"
#include "raw_path.h"
#include "vorn.h"

namespace {

namespace raw = vorn_bench::raw;
using vorn_bench::Raw;
using vorn_bench::RawPath;
using vorn_bench::Waiter;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time on a processor of the session's own threads (poll thread and job threads), from the
// scheduler's statistics: the process's figure would add the measuring thread's own sleeps.
int64_t SessionThreadsCpuNs() {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char path[300], name[32] = {};
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", task->d_name);
    FILE* comm = std::fopen(path, "r");
    if (comm == nullptr) continue;
    const bool read = std::fgets(name, sizeof(name), comm) != nullptr;
    std::fclose(comm);
    if (!read ||
        (std::strncmp(name, "VornImpl", 8) != 0 && std::strncmp(name, "Vorn_Poll", 9) != 0)) {
      continue;
    }
    std::snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", task->d_name);
    FILE* stat = std::fopen(path, "r");
    if (stat == nullptr) continue;
    long long ns = 0;
    if (std::fscanf(stat, "%lld", &ns) == 1) total += ns;
    std::fclose(stat);
  }
  closedir(tasks);
  return total;
}

void SleepUs(int us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* op;
  double lib, direct, ratio;  // median ns per call of each side's blocks; median block ratio
};

// Both sides in alternating blocks, so that neither gains from running later or earlier; the
// medians leave out the blocks a preemption stretched.
template <typename L, typename D>
Row Compare(const char* op, int n, L lib, D direct) {
  constexpr int kBlock = 50;
  std::vector<double> libNs, directNs, ratios;
  for (int from = 0; from < n; from += kBlock) {
    const int to = std::min(n, from + kBlock);
    auto start = Clock::now();
    for (int i = from; i < to; ++i) lib(i);
    auto mid = Clock::now();
    for (int i = from; i < to; ++i) direct(i);
    const double l = std::chrono::duration<double, std::nano>(mid - start).count() / (to - from);
    const double d =
        std::chrono::duration<double, std::nano>(Clock::now() - mid).count() / (to - from);
    libNs.push_back(l);
    directNs.push_back(d);
    ratios.push_back(l / d);
  }
  return {op, Median(libNs), Median(directNs), Median(ratios)};
}

// The callback end of one isolated completion: stamps its arrival and wakes the measurer.
struct Arrival {
  Arrival() { sem_init(&sem, 0, 0); }
  ~Arrival() { sem_destroy(&sem); }
  void Arrive() {
    at = NowNs();
    sem_post(&sem);
  }
  sem_t sem;
  int64_t at = 0;
};

void OnLibCallback(uint32_t, int32_t, void* arrival) {
  static_cast<Arrival*>(arrival)->Arrive();
}
void OnRawCompletion(void* arrival) {
  static_cast<Arrival*>(arrival)->Arrive();
}

// The flood's callback end: the last of a burst stamps the time and wakes the measurer.
struct Burst {
  Burst() { sem_init(&sem, 0, 0); }
  ~Burst() { sem_destroy(&sem); }
  void Arrive() {
    if (left.fetch_sub(1) != 1) return;
    at = NowNs();
    sem_post(&sem);
  }
  std::atomic<int> left{0};
  sem_t sem;
  int64_t at = 0;
};

void OnLibBurst(uint32_t, int32_t, void* burst) {
  static_cast<Burst*>(burst)->Arrive();
}
void OnRawBurst(void* burst) {
  static_cast<Burst*>(burst)->Arrive();
}

// Per side of the isolated figure: CPU per callback and signal-to-callback latencies.
struct Isolated {
  int64_t cpuNs = 0;
  int callbacks = 0;
  std::vector<double> latencyUs;
};

constexpr int kGapUs = 1000;  // 1 kHz: every thread of both sides is asleep before a signal

class Bench {
 public:
  Bench(vorn_session* s, int fd) : s_(s), fd_(fd) {}

  uint32_t LibCreate() {
    uint32_t h = 0;
    vorn_create_params p{nullptr, &h, 0, 0};
    vorn_create(s_, &p);
    return h;
  }

  // One block of isolated waits on each side; registration, signal and dispatch are inside
  // the CPU window, object creation and release outside it.
  void IsolatedBlock(int count, RawPath& path) {
    std::vector<uint32_t> handles(count);
    for (auto& h : handles) h = LibCreate();
    Measure(&lib_, count, [&](int i, Arrival* a) {
      vorn_callback_params cb{handles[i], OnLibCallback, a, OnLibCallback, 0};
      if (vorn_async_wait(s_, &cb) != 0) return false;
      SleepUs(kGapUs);
      const int64_t start = NowNs();
      vorn_signal(s_, handles[i], VORN_SIGNAL_SUCCESS);
      sem_wait(&a->sem);
      lib_.latencyUs.push_back((a->at - start) / 1000.0);
      return true;
    });
    for (auto h : handles) vorn_release(s_, h);
    for (auto& h : handles) h = raw::Create(fd_, "");
    Measure(&raw_, count, [&](int i, Arrival* a) {
      Waiter waiter{OnRawCompletion, a};
      if (!path.Register(handles[i], &waiter)) return false;
      SleepUs(kGapUs);
      const int64_t start = NowNs();
      raw::Signal(fd_, handles[i], VORN_SIGNAL_SUCCESS);
      sem_wait(&a->sem);
      raw_.latencyUs.push_back((a->at - start) / 1000.0);
      return true;
    });
    for (auto h : handles) raw::Release(fd_, h);
  }

  // One futex wake between two threads, measured the same way.
  void FutexBlock(int count) {
    sem_t go, back;
    sem_init(&go, 0, 0);
    sem_init(&back, 0, 0);
    std::atomic<int64_t> at{0};
    std::thread waiter([&] {
      for (int i = 0; i < count; ++i) {
        sem_wait(&go);
        at.store(NowNs());
        sem_post(&back);
      }
    });
    for (int i = 0; i < count; ++i) {
      SleepUs(kGapUs);
      const int64_t start = NowNs();
      sem_post(&go);
      sem_wait(&back);
      futexUs_.push_back((at.load() - start) / 1000.0);
    }
    waiter.join();
    sem_destroy(&go);
    sem_destroy(&back);
  }

  void ReportIsolated(const char* label) {
    const double libCpu = lib_.cpuNs / 1000.0 / std::max(1, lib_.callbacks);
    const double rawCpu = raw_.cpuNs / 1000.0 / std::max(1, raw_.callbacks);
    std::printf("bench %s cpu/isolated-callback libvorn %8.1f us  two-hop %8.1f us  ratio %.2f\n",
                label, libCpu, rawCpu, libCpu / rawCpu);
    const double lib = Median(lib_.latencyUs), two = Median(raw_.latencyUs);
    const double futex = Median(futexUs_);
    std::printf(
        "bench %s latency/isolated-p50 libvorn %8.1f us  two-hop %8.1f us  ratio %.2f  "
        "futex %.1f us  ratio-vs-futex %.2f\n",
        label, lib, two, lib / two, futex, lib / futex);
  }

  // One burst of `waits` completions signalled by `signallers` threads, on each side; the
  // figures are the time from the burst's release to its last callback and the process CPU.
  void FloodRound(int waits, int signallers, RawPath& path, std::vector<double>* libNs,
                  std::vector<double>* rawNs, int64_t* libCpu, int64_t* rawCpu) {
    std::vector<uint32_t> handles(waits);
    {
      Burst burst;
      burst.left = waits;
      for (auto& h : handles) {
        h = LibCreate();
        vorn_callback_params cb{h, OnLibBurst, &burst, OnLibBurst, 0};
        vorn_async_wait(s_, &cb);
      }
      SleepUs(kGapUs);
      Flood(
          signallers, waits, [&](int i) { vorn_signal(s_, handles[i], VORN_SIGNAL_SUCCESS); },
          &burst, libNs, libCpu);
      for (auto h : handles) vorn_release(s_, h);
    }
    {
      Burst burst;
      burst.left = waits;
      std::vector<Waiter> waiters(waits, Waiter{OnRawBurst, &burst});
      for (int i = 0; i < waits; ++i) {
        handles[i] = raw::Create(fd_, "");
        path.Register(handles[i], &waiters[i]);
      }
      SleepUs(kGapUs);
      Flood(
          signallers, waits, [&](int i) { raw::Signal(fd_, handles[i], VORN_SIGNAL_SUCCESS); },
          &burst, rawNs, rawCpu);
      for (auto h : handles) raw::Release(fd_, h);
    }
  }

 private:
  template <typename One>
  void Measure(Isolated* side, int count, One one) {
    Arrival arrival;
    const int64_t before = ProcessCpuNs();
    int done = 0;
    for (int i = 0; i < count; ++i) done += one(i, &arrival) ? 1 : 0;
    side->cpuNs += ProcessCpuNs() - before;
    side->callbacks += done;
  }

  // Releases `signallers` threads at once, each signalling its share of `waits`.
  template <typename SignalOne>
  void Flood(int signallers, int waits, SignalOne signalOne, Burst* burst, std::vector<double>* ns,
             int64_t* cpu) {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < signallers; ++t) {
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return go; });
        }
        for (int i = t; i < waits; i += signallers) signalOne(i);
      });
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready == signallers; });
    }
    SleepUs(kGapUs);
    const int64_t cpuBefore = ProcessCpuNs();
    const int64_t start = NowNs();
    {
      std::lock_guard<std::mutex> guard(mu);
      go = true;
    }
    cv.notify_all();
    sem_wait(&burst->sem);
    const int64_t end = burst->at;
    for (auto& t : threads) t.join();
    *cpu += ProcessCpuNs() - cpuBefore;
    ns->push_back(static_cast<double>(end - start) / waits);
  }

  vorn_session* s_;
  int fd_;
  Isolated lib_, raw_;
  std::vector<double> futexUs_;
};

void HandleCalls(const char* label, vorn_session* s, int fd, int n, Bench& bench) {
  std::vector<uint32_t> lib(n), direct(n);
  for (int i = 0; i < n; ++i) lib[i] = bench.LibCreate(), direct[i] = raw::Create(fd, "");
  const Row rows[] = {
      Compare(
          "create + release", n, [&](int) { vorn_release(s, bench.LibCreate()); },
          [&](int) { raw::Release(fd, raw::Create(fd, "")); }),
      Compare(
          "get_status", n, [&](int i) { vorn_get_status(s, lib[i]); },
          [&](int i) { raw::GetStatus(fd, direct[i]); }),
      Compare(
          "signal", n, [&](int i) { vorn_signal(s, lib[i], VORN_SIGNAL_SUCCESS); },
          [&](int i) { raw::Signal(fd, direct[i], VORN_SIGNAL_SUCCESS); }),
      Compare(
          "wait (signalled)", n, [&](int i) { vorn_wait(s, lib[i], 0); },
          [&](int i) { raw::Wait(fd, direct[i], 0); }),
  };
  for (const Row& r : rows) {
    std::printf("bench %s %-18s libvorn %8.0f ns  ioctl %8.0f ns  ratio %.2f\n", label, r.op, r.lib,
                r.direct, r.ratio);
  }
  for (int i = 0; i < n; ++i) vorn_release(s, lib[i]), raw::Release(fd, direct[i]);
}

}  // namespace

int main(int argc, char** argv) {
  const char* label = argc > 1 ? argv[1] : "driver";
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  vorn_initialization_params params{"vm-bench", 0, 0};
  vorn_session* s = vorn_initialize(&params);
  Raw client;
  if (!s || !client.ok()) {
    std::fprintf(stderr, "vm-bench: no device\n");
    return 1;
  }
  Bench bench(s, client.fd());
  HandleCalls(label, s, client.fd(), n, bench);
  {
    RawPath path(client.fd());
    // Isolated waits: the sides and the futex take turns, 25 waits a turn.
    const int turns = std::max(1, n / 500);
    for (int t = 0; t < turns; ++t) {
      bench.IsolatedBlock(25, path);
      bench.FutexBlock(25);
    }
    bench.ReportIsolated(label);
    // Floods of 200 completions, as many as a session's table holds with room to spare.
    constexpr int kWaits = 200;
    for (int signallers : {1, 8}) {
      std::vector<double> libNs, rawNs;
      int64_t libCpu = 0, rawCpu = 0;
      const int rounds = std::max(3, n / 250);
      for (int r = 0; r < rounds; ++r) {
        bench.FloodRound(kWaits, signallers, path, &libNs, &rawNs, &libCpu, &rawCpu);
      }
      // Each round's two bursts ran one after the other: their ratio is the paired figure.
      std::vector<double> ratios;
      for (size_t r = 0; r < libNs.size(); ++r) ratios.push_back(rawNs[r] / libNs[r]);
      const double lib = Median(libNs), two = Median(rawNs);
      std::printf(
          "bench %s flood/signallers:%d libvorn %8.0f cb/s  pipeline %8.0f cb/s  ratio %.2f  "
          "cpu/cb libvorn %.2f us  pipeline %.2f us\n",
          label, signallers, 1e9 / lib, 1e9 / two, Median(ratios),
          libCpu / 1000.0 / (rounds * kWaits), rawCpu / 1000.0 / (rounds * kWaits));
    }
  }
  // An idle session: its poll thread and job threads, with nothing to do, for one second.
  SleepUs(100000);
  const int64_t before = SessionThreadsCpuNs();
  SleepUs(1000000);
  const int64_t after = SessionThreadsCpuNs();
  std::printf("bench %s idle-session cpu %.1f us/s (its threads ran %.1f ms in all)\n", label,
              (after - before) / 1000.0, after / 1e6);
  vorn_uninitialize(s);
  return 0;
}
