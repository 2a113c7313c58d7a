// SPDX-License-Identifier: Apache-2.0
// vorn_ioctl_fuzz [seconds] [processes] [threads]: sends random envelopes, commands, sizes,
// counts and pointers to /dev/vorn_device from several threads in several processes for a
// bounded time, mixed with reads, polls, descriptors and closes. It checks only what user
// space can see (every ioctl returns 0 or -1); the driver's health is judged afterwards from
// the kernel log and the module's counters. Exits 0 when every process ran to the end.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "raw_device.h"

namespace {

using vorn_bench::raw::Envelope;
constexpr unsigned long kIoctl = vorn_bench::raw::kRequest;
constexpr uint32_t kSizes[VORN_CMD_COUNT] = VORN_PAYLOAD_SIZES;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_bad{false};
// What one process did, to show that the run reached past the envelope checks.
std::atomic<long> g_ioctls{0}, g_succeeded{0}, g_records{0};

// Memory the driver may be pointed at: a page followed by an inaccessible one, a read-only
// page, and nothing else of this process. Pages of the kernel's size, so that the protections
// land where the fuzzer thinks they are.
struct Arena {
  size_t page = 0;
  uint8_t* rw = nullptr;     // one page, read-write
  uint8_t* ro = nullptr;     // one page, read-only
  uint8_t* guard = nullptr;  // one page, no access, right after rw
  void Map() {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* base =
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) Fail("mmap");
    rw = static_cast<uint8_t*>(base);
    guard = rw + page;
    ro = rw + 2 * page;
    if (mprotect(guard, page, PROT_NONE) != 0 || mprotect(ro, page, PROT_READ) != 0)
      Fail("mprotect");
  }
  [[noreturn]] static void Fail(const char* what) {
    std::perror(what);
    std::abort();
  }
};

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) { arena_.Map(); }

  void Run() {
    while (!g_stop.load(std::memory_order_relaxed)) Step();
    for (int fd : fds_) close(fd);
    for (int fd : fences_) close(fd);
    munmap(arena_.rw, 3 * arena_.page);
  }

 private:
  uint32_t R(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  uint64_t R64() { return (static_cast<uint64_t>(rng_()) << 32) ^ rng_(); }

  int Device() {
    if (fds_.empty() || R(200) == 0) {
      const int fd = open("/dev/vorn_device", R(20) ? O_RDWR : R(2) ? O_RDONLY : O_WRONLY);
      if (fd >= 0) {
        fds_.push_back(fd);
        if (R(10)) Init(fd);
      }
      if (fds_.size() > 4) Close(R(fds_.size()));
      if (fds_.empty()) return -1;
    }
    return fds_[R(fds_.size())];
  }
  void Close(size_t i) {
    close(fds_[i]);
    mine_.erase(fds_[i]);
    fds_.erase(fds_.begin() + i);
  }
  void Init(int fd) {
    vorn_client_init p = {};
    Envelope env{VORN_CMD_CLIENT_INIT, sizeof p, 0, 0, reinterpret_cast<uintptr_t>(&p)};
    ioctl(fd, kIoctl, &env);
  }

  // A handle worth trying: mostly one issued on this descriptor, else one issued on any
  // (an import's fence), a neighbour of one, or anything.
  uint32_t Handle() {
    const std::vector<uint32_t>& own = mine_[fd_];
    const std::vector<uint32_t>& pool = !own.empty() && R(4) ? own : handles_;
    if (!pool.empty() && R(6)) {
      const uint32_t h = pool[R(pool.size())];
      return R(8) ? h : h + R(5) - 2;
    }
    return R(3) ? R(64) : static_cast<uint32_t>(rng_());
  }
  uint32_t Count() {
    static const uint32_t kEdges[] = {0, 1, 2, 3, 65535, 65536, 65537, 0x7FFFFFFF, 0xFFFFFFFF};
    return R(3) ? R(8) : R(2) ? kEdges[R(9)] : static_cast<uint32_t>(rng_());
  }
  // Where a payload or a list lies: mostly our page, sometimes somewhere the driver must refuse.
  uint64_t Pointer(uint32_t bytes) {
    switch (R(12)) {
      case 0:
        return 0;
      case 1:
        return 0x1000;
      case 2:
        return 0xffff888000000000ull + (R64() & 0xffffff);  // kernel memory
      case 3:
        return 0x8000000000000000ull;  // not canonical
      case 4:
        return reinterpret_cast<uintptr_t>(arena_.guard);
      case 5:
        return reinterpret_cast<uintptr_t>(arena_.ro);
      case 6: {
        // Runs into the guard page part of the way.
        const uint32_t into = bytes ? 1 + R(bytes) : 1;
        return reinterpret_cast<uintptr_t>(arena_.guard) -
               (into > arena_.page ? arena_.page : into);
      }
      default:
        return reinterpret_cast<uintptr_t>(arena_.rw);
    }
  }

  // Fills our page with a payload for `cmd`: random bytes, or mostly sane fields.
  void Fill(uint32_t cmd) {
    uint8_t* p = arena_.rw;
    if (R(4) == 0) {
      for (int i = 0; i < 128; ++i) p[i] = static_cast<uint8_t>(rng_());
      return;
    }
    std::memset(p, 0, arena_.page);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); };
    auto put64 = [&](size_t off, uint64_t v) { std::memcpy(p + off, &v, 8); };
    // A list of handles or import entries in the rest of the page.
    uint8_t* list = p + 512;
    const uint32_t listCap = static_cast<uint32_t>((arena_.page - 512) / 32);
    switch (cmd) {
      case VORN_CMD_RELEASE:
        put32(64, Handle());
        break;
      case VORN_CMD_SIGNAL:
        put32(0, Handle());
        put32(4, R(4) ? R(100) : static_cast<uint32_t>(rng_()));
        break;
      case VORN_CMD_MERGE:
      case VORN_CMD_IMPORT_ARR: {
        const uint32_t n = Count();
        const uint32_t fill = n < listCap ? n : listCap;
        for (uint32_t i = 0; i < fill; ++i) {
          if (cmd == VORN_CMD_MERGE) {
            const uint32_t h = Handle();
            std::memcpy(list + 4 * i, &h, 4);
          } else {
            const uint32_t h = Handle();
            std::memcpy(list + 32 * i, &h, 4);
            const uint32_t type = R(8) ? (R(3) * 4) : R(16);
            std::memcpy(list + 32 * i + 16, &type, 4);
            if (R(30) == 0) list[32 * i + 12 + 4 * R(5)] = 1;
          }
        }
        const uint64_t where = R(6) ? reinterpret_cast<uintptr_t>(list) : Pointer(n * 4);
        if (cmd == VORN_CMD_MERGE) {
          put64(0, where);
          put32(8, n);
        } else {
          put64(0, where);
          put32(8, n);
        }
        break;
      }
      case VORN_CMD_REGISTER_CB:
      case VORN_CMD_DEREGISTER_CB: {
        put32(0, Handle());
        put64(8, R(4) ? R(8) : R64());  // cookie
        put64(16, R64());
        put64(24, R(3) ? R(20) : R(2) ? 0 : R64());  // time-out in ms
        break;
      }
      case VORN_CMD_WAIT:
        put32(0, Handle());
        put64(8, R(2) ? R(3) : R(200) ? R(10) : R64());
        break;
      case VORN_CMD_GET_STATUS:
      case VORN_CMD_GET_FD:
        put32(0, Handle());
        break;
      case VORN_CMD_IMPORT_INDV:
        put32(0, Handle());
        put32(16, R(8) ? R(3) * 4 : R(16));
        break;
      default:
        break;
    }
    if (R(20) == 0) p[R(88)] ^= static_cast<uint8_t>(1u << R(8));
  }

  void Ioctl(int fd) {
    uint32_t cmd = R(10) ? R(VORN_CMD_COUNT) : static_cast<uint32_t>(rng_());
    Envelope env{};
    env.cmd = cmd;
    env.size = cmd < VORN_CMD_COUNT && R(10) ? kSizes[cmd]
               : R(3)                        ? R(100)
                                             : static_cast<uint32_t>(rng_());
    env.reserved = R(30) == 0 ? static_cast<uint32_t>(rng_()) : 0;
    if (cmd < VORN_CMD_COUNT) Fill(cmd);
    env.payload = R(8) ? reinterpret_cast<uintptr_t>(arena_.rw) : Pointer(env.size);
    const unsigned long request = R(40) ? kIoctl : R(2) ? kIoctl ^ (1ul << R(32)) : rng_();
    void* arg = &env;
    if (R(40) == 0) arg = reinterpret_cast<void*>(Pointer(24));
    const int ret = ioctl(fd, request, arg);
    g_ioctls.fetch_add(1, std::memory_order_relaxed);
    if (ret == 0) g_succeeded.fetch_add(1, std::memory_order_relaxed);
    if (ret != 0 && ret != -1) {
      std::fprintf(stderr, "fuzz: ioctl returned %d\n", ret);
      g_bad = true;
    }
    if (ret == 0 && env.payload == reinterpret_cast<uintptr_t>(arena_.rw)) Harvest(cmd);
  }

  // Keeps what a successful command handed out, so that later commands hit live objects.
  void Harvest(uint32_t cmd) {
    uint32_t v = 0;
    const uint8_t* p = arena_.rw;
    if (cmd == 0) std::memcpy(&v, p + 64, 4);
    if (cmd == 3) std::memcpy(&v, p + 12, 4);
    if (cmd == 10) std::memcpy(&v, p + 8, 4);
    if (cmd == 13) {
      int32_t fd;
      std::memcpy(&fd, p + 4, 4);
      if (fd > 2) fences_.push_back(fd);
      if (fences_.size() > 16) {
        close(fences_.front());
        fences_.erase(fences_.begin());
      }
    }
    if (v != 0) {
      for (auto* list : {&handles_, &mine_[fd_]}) {
        list->push_back(v);
        if (list->size() > 256) list->erase(list->begin());
      }
    }
  }

  void Step() {
    const int fd = Device();
    if (fd < 0) return;
    fd_ = fd;
    switch (R(16)) {
      case 0: {
        uint8_t buf[64];
        const size_t len = R(2) ? 40 : R(64);
        void* where = R(10) ? buf : reinterpret_cast<void*>(Pointer(40));
        if (read(fd, where, len) == 40) g_records.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      case 1: {
        pollfd p{fd, static_cast<short>(R(2) ? POLLPRI : POLLIN | POLLPRI | POLLOUT), 0};
        poll(&p, 1, 0);
        break;
      }
      case 2:
        if (!fences_.empty()) {
          pollfd p{fences_[R(fences_.size())], POLLIN, 0};
          poll(&p, 1, 0);
          char c;
          (void)!read(p.fd, &c, 1);
        }
        break;
      case 3:
        if (R(50) == 0 && !fds_.empty()) Close(R(fds_.size()));
        break;
      default:
        Ioctl(fd);
    }
  }

  std::mt19937_64 rng_;
  Arena arena_;
  std::vector<int> fds_;
  std::vector<int> fences_;
  std::vector<uint32_t> handles_;                        // issued on any descriptor
  std::unordered_map<int, std::vector<uint32_t>> mine_;  // issued on each descriptor
  int fd_ = -1;                                          // the descriptor of this step
};

void Nothing(int) {}

int RunProcess(int threads, double seconds, uint64_t seed) {
  struct sigaction sa {};
  sa.sa_handler = Nothing;  // no SA_RESTART: ends a wait that would outlast the run
  sigaction(SIGUSR1, &sa, nullptr);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([seed, t] { Fuzzer(seed * 131 + t).Run(); });
  }
  // A worker may sit in a wait with an endless time-out; a signal ends it, during the run
  // as at its end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& w : workers) pthread_kill(w.native_handle(), SIGUSR1);
  }
  g_stop = true;
  for (int round = 0; round < 50; ++round) {
    for (auto& w : workers) pthread_kill(w.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& w : workers) w.join();
  std::printf("fuzz: process %d: %ld ioctls, %ld succeeded, %ld records read\n", getpid(),
              g_ioctls.load(), g_succeeded.load(), g_records.load());
  std::fflush(stdout);
  return g_bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int processes = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  const uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("fuzz: %.0f s, %d processes of %d threads, seed %llu\n", seconds, processes, threads,
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) _exit(RunProcess(threads, seconds, seed + p));
    pids.push_back(pid);
  }
  // One more process, killed half way with its commands in flight.
  const pid_t victim = fork();
  if (victim == 0) _exit(RunProcess(threads, seconds * 2, seed + processes));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  kill(victim, SIGKILL);
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fuzz: process %d ended with status 0x%x\n", pid, status);
      ++failed;
    }
  }
  waitpid(victim, nullptr, 0);
  return failed ? 1 : 0;
}
