// SPDX-License-Identifier: Apache-2.0
#include "handle_table.h"

#include <atomic>

#include "lane.h"
#include "object.h"

namespace vorn_model {
namespace {

// Block b is lane b % kLanes's. A thread takes the next block of its lane from the counter and
// the blocks it passes are never issued, so that its handles fall in its lane's stripes of
// every table.
constexpr uint32_t kBlock = 64;
using lane::kLanes;
std::atomic<uint32_t> g_next{0};
// The counter has wrapped: a number it gives may still be live.
std::atomic<bool> g_wrapped{false};

// The rest of the thread's block.
struct Block {
  uint32_t next = 0;
  uint32_t end = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local Block t_block;

// The first number of the lane's next block; the counter passes it.
uint32_t TakeBlock(uint32_t lane) {
  uint32_t next = g_next.load();
  for (;;) {
    const uint32_t block = next / kBlock + (lane - next / kBlock) % kLanes;
    const uint32_t after = (block + 1) * kBlock;
    // Set before the counter passes zero, so that whoever takes a block after it sees it.
    if (after <= next) g_wrapped.store(true);
    if (g_next.compare_exchange_weak(next, after)) return block * kBlock;
  }
}

uint32_t NextHandle() {
  Block& b = t_block;
  for (;;) {
    if (b.next == b.end) {
      b.next = TakeBlock(lane::Current());
      b.end = b.next + kBlock;
    }
    const uint32_t h = b.next++;
    if (h != 0) return h;
  }
}

// The open tables; never destroyed, since threads may outlive main.
struct List {
  std::mutex mu;
  HandleTable* head = nullptr;  // guarded by mu
};
List& list() {
  static List* l = new List;
  return *l;
}

}  // namespace

HandleTable::HandleTable() : stripes_(new Stripe[kStripes]) {
  List& l = list();
  std::lock_guard<std::mutex> lock(l.mu);
  next_ = l.head;
  if (next_) next_->prev_ = this;
  l.head = this;
  listed_ = true;
}

HandleTable::~HandleTable() {
  Close();
}

// A lane's stripes, and within them consecutive handles in different stripes.
HandleTable::Stripe& HandleTable::StripeOf(Stripe* stripes, uint32_t handle) {
  constexpr uint32_t kPerLane = kStripes / kLanes;
  return stripes[handle / kBlock % kLanes * kPerLane + handle % kPerLane];
}

HandleTable::Entry* HandleTable::Stripe::Locate(uint32_t handle) {
  if (handle == 0) return nullptr;
  if (first.handle == handle) return &first;
  for (Entry& e : more) {
    if (e.handle == handle) return &e;
  }
  return nullptr;
}

uint32_t HandleTable::Insert(std::shared_ptr<Object> object) {
  uint32_t h = NextHandle();
  if (g_wrapped.load(std::memory_order_relaxed)) {
    while (FindAny(h)) h = NextHandle();
  }
  Stripe& s = StripeOf(stripes_.get(), h);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return 0;
  if (s.first.handle == 0) {
    s.first = Entry{h, std::move(object)};
  } else {
    s.more.push_back(Entry{h, std::move(object)});
  }
  return h;
}

std::shared_ptr<Object> HandleTable::Find(uint32_t handle) {
  Stripe& s = StripeOf(stripes_.get(), handle);
  std::lock_guard<std::mutex> lock(s.mu);
  Entry* e = s.Locate(handle);
  return e ? e->object : nullptr;
}

bool HandleTable::Status(uint32_t handle, int32_t* status) {
  Stripe& s = StripeOf(stripes_.get(), handle);
  std::lock_guard<std::mutex> lock(s.mu);
  Entry* e = s.Locate(handle);
  if (!e) return false;
  *status = e->object->status();
  return true;
}

std::shared_ptr<Object> HandleTable::Erase(uint32_t handle) {
  Stripe& s = StripeOf(stripes_.get(), handle);
  std::lock_guard<std::mutex> lock(s.mu);
  Entry* e = s.Locate(handle);
  if (!e) return nullptr;
  std::shared_ptr<Object> object = std::move(e->object);
  Entry* last = s.more.empty() ? &s.first : &s.more.back();
  if (e != last) *e = std::move(*last);
  if (last == &s.first) {
    s.first = Entry{};
  } else {
    s.more.pop_back();
  }
  return object;  // destroyed after the lock
}

void HandleTable::Close() {
  {
    List& l = list();
    std::lock_guard<std::mutex> lock(l.mu);
    if (!listed_) return;
    listed_ = false;
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    if (l.head == this) l.head = next_;
  }
  for (uint32_t i = 0; i < kStripes; ++i) {
    Stripe& s = stripes_[i];
    Entry first;
    std::vector<Entry> more;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(s.mu);
    s.closed = true;
    first = std::move(s.first);
    more.swap(s.more);
  }
}

std::shared_ptr<Object> HandleTable::FindAny(uint32_t handle) {
  List& l = list();
  std::lock_guard<std::mutex> lock(l.mu);
  for (HandleTable* t = l.head; t; t = t->next_) {
    if (std::shared_ptr<Object> object = t->Find(handle)) return object;
  }
  return nullptr;
}

void HandleTable::MoveCounter(uint32_t next) {
  g_next.store(next / kBlock * kBlock);
}

}  // namespace vorn_model
