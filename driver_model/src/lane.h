// SPDX-License-Identifier: Apache-2.0
// The lane of the calling thread: one of kLanes, held by as few threads as can be, for state
// that each thread writes often (handle numbers, the live object count) and keeps on lines
// of its lane's own. A thread takes its lane at its first call and gives it up as it ends,
// so that up to kLanes threads at a time each hold one alone.
#pragma once

#include <cstdint>

namespace vorn_model::lane {

constexpr uint32_t kLanes = 8;

uint32_t Current();
// The threads now holding each lane.
void Holders(int (&threads)[kLanes]);

}  // namespace vorn_model::lane
