// SPDX-License-Identifier: Apache-2.0
#include "lane.h"

#include <atomic>

namespace vorn_model::lane {
namespace {

std::atomic<int> g_threads[kLanes];  // threads holding each lane
// The thread's lane; kNone before its first call, kEnded once it gave its lane up.
constexpr int kNone = -1;
constexpr int kEnded = -2;
__attribute__((tls_model("initial-exec"))) thread_local int t_lane = kNone;

struct Release {
  ~Release() {
    if (t_lane >= 0) g_threads[t_lane].fetch_sub(1);
    t_lane = kEnded;
  }
};

int Take() {
  static thread_local Release release;
  (void)release;
  int best = 0;
  for (int i = 1; i < static_cast<int>(kLanes); ++i) {
    if (g_threads[i].load() < g_threads[best].load()) best = i;
  }
  g_threads[best].fetch_add(1);
  return best;
}

}  // namespace

uint32_t Current() {
  if (t_lane >= 0) return static_cast<uint32_t>(t_lane);
  // Thread-locals destroyed after the release may still call in: they get a lane uncounted,
  // as no destructor is left to give a counted one back.
  if (t_lane == kEnded) return 0;
  t_lane = Take();
  return static_cast<uint32_t>(t_lane);
}

void Holders(int (&threads)[kLanes]) {
  for (uint32_t i = 0; i < kLanes; ++i) threads[i] = g_threads[i].load();
}

}  // namespace vorn_model::lane
