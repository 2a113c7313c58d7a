// SPDX-License-Identifier: Apache-2.0
#include "lane.h"

#include <atomic>

namespace vorn_model::lane {
namespace {

std::atomic<int> g_threads[kLanes];  // threads holding each lane
__attribute__((tls_model("initial-exec"))) thread_local int t_lane = -1;

struct Release {
  ~Release() {
    if (t_lane >= 0) g_threads[t_lane].fetch_sub(1);
    t_lane = -1;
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
  if (t_lane < 0) t_lane = Take();
  return static_cast<uint32_t>(t_lane);
}

}  // namespace vorn_model::lane
