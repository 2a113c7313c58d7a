// SPDX-License-Identifier: Apache-2.0
// vorn_vm_bench [label] [iterations]: the mean time of each handle call through libvorn and
// of the same ioctl sent directly on a descriptor of its own, and the median time from a
// signal to the entry of its callback. One line per figure, for whichever driver serves
// /dev/vorn_device (the kernel module, or the model when it is preloaded).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "raw_device.h"
#include "vorn.h"

namespace {

namespace raw = vorn_bench::raw;
using Clock = std::chrono::steady_clock;
// One raw client of its own: the same commands the library sends, each with a tracked zeroed
// payload and one ioctl.
class Raw {
 public:
  Raw() : fd_(open("/dev/vorn_device", O_RDWR | O_CLOEXEC)) {
    raw::Command(fd_, kClientInit, kClientInitSize, raw::Nothing, raw::Nothing);
  }
  ~Raw() { close(fd_); }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  static constexpr uint32_t kClientInit = 14, kClientInitSize = 76;
  int fd_;
};

struct Row {
  const char* op;
  double lib, direct;  // mean ns per call
};

// Both sides in alternating blocks, so that neither gains from running later or earlier.
template <typename L, typename D>
Row Compare(const char* op, int n, L lib, D direct) {
  constexpr int kBlock = 250;
  double libNs = 0, directNs = 0;
  for (int from = 0; from < n; from += kBlock) {
    const int to = std::min(n, from + kBlock);
    auto start = Clock::now();
    for (int i = from; i < to; ++i) lib(i);
    auto mid = Clock::now();
    for (int i = from; i < to; ++i) direct(i);
    libNs += std::chrono::duration<double, std::nano>(mid - start).count();
    directNs += std::chrono::duration<double, std::nano>(Clock::now() - mid).count();
  }
  return {op, libNs / n, directNs / n};
}

std::atomic<int64_t> g_entered{0};
void OnCallback(uint32_t, int32_t, void*) {
  g_entered.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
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
  auto create = [&] {
    uint32_t h = 0;
    vorn_create_params p{nullptr, &h, 0, 0};
    vorn_create(s, &p);
    return h;
  };
  std::vector<uint32_t> lib(n), direct(n);
  for (int i = 0; i < n; ++i) lib[i] = create(), direct[i] = raw::Create(client.fd(), "");
  const Row rows[] = {
      Compare(
          "create + release", n, [&](int) { vorn_release(s, create()); },
          [&](int) { raw::Release(client.fd(), raw::Create(client.fd(), "")); }),
      Compare(
          "get_status", n, [&](int i) { vorn_get_status(s, lib[i]); },
          [&](int i) { raw::GetStatus(client.fd(), direct[i]); }),
      Compare(
          "signal", n, [&](int i) { vorn_signal(s, lib[i], VORN_SIGNAL_SUCCESS); },
          [&](int i) { raw::Signal(client.fd(), direct[i], VORN_SIGNAL_SUCCESS); }),
      Compare(
          "wait (signalled)", n, [&](int i) { vorn_wait(s, lib[i], 0); },
          [&](int i) { raw::Wait(client.fd(), direct[i], 0); }),
  };
  for (const Row& r : rows) {
    std::printf("bench %s %-18s libvorn %8.0f ns  ioctl %8.0f ns  ratio %.2f\n", label, r.op, r.lib,
                r.direct, r.lib / r.direct);
  }
  for (int i = 0; i < n; ++i) vorn_release(s, lib[i]), raw::Release(client.fd(), direct[i]);

  // Signal to callback entry, one wait at a time.
  std::vector<double> us;
  const int samples = n / 4;
  for (int i = 0; i < samples; ++i) {
    const uint32_t h = create();
    vorn_callback_params cb{h, OnCallback, &us, OnCallback, 0};
    g_entered = 0;
    if (vorn_async_wait(s, &cb) != 0) return 1;
    const auto start = Clock::now();
    vorn_signal(s, h, VORN_SIGNAL_SUCCESS);
    int64_t end;
    while ((end = g_entered.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
    us.push_back((end - start.time_since_epoch().count()) / 1000.0);
    vorn_release(s, h);
  }
  std::sort(us.begin(), us.end());
  std::printf("latency %s signal->callback median %.1f us p90 %.1f us (%d samples)\n", label,
              us[us.size() / 2], us[us.size() * 9 / 10], samples);
  vorn_uninitialize(s);
  return 0;
}
