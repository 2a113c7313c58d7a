// SPDX-License-Identifier: Apache-2.0
#include "handle_table.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "object.h"

namespace vorn_model::handles {
namespace {

constexpr uint32_t kShards = 1024;
// Each thread takes handles from the process-wide counter in blocks of this many, so that
// threads creating at once do not share the counter's line.
constexpr uint32_t kBlock = 64;

struct Entry {
  const Client* owner;
  std::shared_ptr<Object> object;
};

struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_map<uint32_t, Entry> map;  // guarded by mu
};

Shard* shards() {
  static Shard* s = new Shard[kShards];  // never destroyed: threads may outlive main
  return s;
}

// Consecutive handles (objects one thread made one after another) lie in different shards,
// and so many shards make it rare that threads creating at once meet on one.
Shard& ShardOf(uint32_t handle) {
  return shards()[(handle ^ handle / kShards) % kShards];
}

std::atomic<uint32_t> g_next{0};

struct Block {
  uint32_t next = 0;
  uint32_t end = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local Block t_block;

uint32_t NextHandle() {
  Block& b = t_block;
  for (;;) {
    if (b.next == b.end) {
      b.next = g_next.fetch_add(kBlock);
      b.end = b.next + kBlock;
    }
    const uint32_t h = b.next++;
    if (h != 0) return h;
  }
}

bool Owns(const Entry& e, const Client* owner) {
  return owner == nullptr || e.owner == owner;
}

}  // namespace

uint32_t Insert(const Client* owner, std::shared_ptr<Object> object) {
  const uint32_t h = NextHandle();
  Shard& shard = ShardOf(h);
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.map.emplace(h, Entry{owner, std::move(object)});
  return h;
}

std::shared_ptr<Object> Find(uint32_t handle, const Client* owner) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(handle);
  if (it == shard.map.end() || !Owns(it->second, owner)) return nullptr;
  return it->second.object;
}

bool Status(uint32_t handle, const Client* owner, int32_t* status) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(handle);
  if (it == shard.map.end() || !Owns(it->second, owner)) return false;
  *status = it->second.object->status();
  return true;
}

std::shared_ptr<Object> Erase(uint32_t handle, const Client* owner) {
  Shard& shard = ShardOf(handle);
  std::shared_ptr<Object> object;
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.map.find(handle);
  if (it == shard.map.end() || !Owns(it->second, owner)) return nullptr;
  object = std::move(it->second.object);
  shard.map.erase(it);
  return object;
}

void EraseOwnedBy(const Client* owner) {
  std::vector<std::shared_ptr<Object>> dropped;  // destroyed after the locks
  for (uint32_t i = 0; i < kShards; ++i) {
    Shard& shard = shards()[i];
    std::lock_guard<std::mutex> lock(shard.mu);
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      if (it->second.owner != owner) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.object));
      it = shard.map.erase(it);
    }
  }
}

}  // namespace vorn_model::handles
