// SPDX-License-Identifier: Apache-2.0
// Helpers of the session tests: a fixture that starts every test from clean controls, the
// shared callback recorder, a gate that holds threads, and a way to arm a registration in a
// session's table without the driver, so that the test can inject completions carrying its cookie.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "vorn_test_support.h"
#include "vornimpl/vorn_impl.h"

namespace vorn_session_test {

using vorn_test::CleanControlsTest;

using vorn_test::CallbackRecorder;
using Call = CallbackRecorder::Call;

inline std::string ThreadName(pthread_t thread) {
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

// The poll thread's name as the kernel keeps it (cut to 15 characters).
inline constexpr char kPollThreadName[] = "Vorn_Poll_Threa";

// Number of this process's threads called `name`.
inline int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++count;
  }
  closedir(tasks);
  return count;
}

// ThreadsNamed(name) once it is `expected`: a joined thread may stay listed for a moment after
// its join returns. Gives up after a bounded time and returns the last count.
inline int SettledThreadsNamed(const std::string& name, int expected) {
  int count = ThreadsNamed(name);
  for (int tries = 0; count != expected && tries < 5000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = ThreadsNamed(name);
  }
  return count;
}

// Holds every thread that passes it until opened: job threads in a callback, or the poll
// thread in a log hook.
class Gate {
 public:
  static void Callback(uint32_t, int32_t, void* self) { static_cast<Gate*>(self)->Pass(); }

  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once `count` threads are held, waiting at most `within`.
  bool WaitHeld(size_t count = 1, std::chrono::milliseconds within = CallbackRecorder::kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return held_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  bool open_ = false;
};

// Registers (h_vorn, callback, userdata) in a free slot of the session's table, as a
// registration does, and returns the slot's address: the cookie its completion carries.
inline uint64_t Arm(VornImplCtrl* impl, uint32_t h_vorn, void* userdata,
                    vorn_callback_fn callback = CallbackRecorder::OnComplete) {
  VornImpl::VornCallbackRecord record{h_vorn, callback, nullptr, userdata, 0, 0, 0};
  VornImpl::VornCallbackEntry* entry = nullptr;
  EXPECT_EQ(impl->AllocateCBRecord(record, &entry), 0);
  return reinterpret_cast<uintptr_t>(entry);
}

inline uint64_t SlotAddress(VornImplCtrl* impl, unsigned index) {
  return reinterpret_cast<uintptr_t>(&impl->cbTable[index]);
}

// Checks that the ERROR lines of `lines` are exactly `expected`, in order.
inline void ExpectErrors(const std::vector<std::string>& lines,
                         const std::vector<vorn_test::Expected>& expected) {
  const std::vector<std::string> errors = vorn_test::WithLevel(lines, vorn_test::kError);
  std::string all;
  for (const std::string& line : errors) all += "\n  " + line;
  ASSERT_EQ(errors.size(), expected.size()) << "ERROR lines:" << all;
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(vorn_test::Matches(errors[i], expected[i]))
        << errors[i] << "\n  expected: " << expected[i].level << expected[i].group << " "
        << expected[i].function << "() " << expected[i].message;
  }
}

inline size_t Count(const std::vector<std::string>& lines, const vorn_test::Expected& e) {
  return vorn_test::Matching(lines, e).size();
}

}  // namespace vorn_session_test
