// SPDX-License-Identifier: Apache-2.0
// One client's handles: which object each names, as a driver keeps an id table per open file.
//
// Handle numbers come from one process-wide counter, so they are unique among the handles of
// all clients; once the counter has wrapped, it passes over numbers still live. The counter hands
// out blocks of 64, each in one of 8 lanes; a thread holds a lane and takes only that lane's
// blocks.
//
// The table is 128 stripes, each a lock and its entries on a pair of lines of its own, 16 to a
// lane, consecutive handles in different ones. A command locks the stripe of its handle only,
// so threads using different handles rarely meet, and a thread's creates and releases stay on
// its lane's lines. The client's registrations and records have locks of their own, not this
// table's: one lock for all of a client's handles leaves eight threads of get-status on one
// client at half of one thread's rate.
//
// Import names a live handle of any client: every open table is in one process-wide list,
// which FindAny() walks under its lock (import is rare). Close() takes the table off the list,
// then empties each stripe and closes it to new entries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn_model {

class Object;

class HandleTable {
 public:
  HandleTable();
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle for `object`; 0 once the table is closed.
  uint32_t Insert(std::shared_ptr<Object> object);
  // The object behind `handle`, or null.
  std::shared_ptr<Object> Find(uint32_t handle);
  // The object's status without taking a reference; false when there is no such handle.
  bool Status(uint32_t handle, int32_t* status);
  // Takes the handle away; its object, or null when there is no such handle.
  std::shared_ptr<Object> Erase(uint32_t handle);
  // Ends every handle; Insert fails from now on.
  void Close();

  // The object behind a live handle of any table, or null.
  static std::shared_ptr<Object> FindAny(uint32_t handle);
  // The counter goes on from `next` (a test control).
  static void MoveCounter(uint32_t next);

 private:
  struct Entry {
    uint32_t handle = 0;  // 0: free
    std::shared_ptr<Object> object;
  };
  // 128 bytes: a line and the one the adjacent-line prefetcher pulls with it.
  struct alignas(128) Stripe {
    std::mutex mu;
    bool closed = false;             // guarded by mu
    Entry first;                     // guarded by mu; most stripes hold one handle at most
    std::vector<Entry> more;         // guarded by mu; unordered, no free entries
    Entry* Locate(uint32_t handle);  // requires mu
  };
  static constexpr uint32_t kStripes = 128;
  static Stripe& StripeOf(Stripe* stripes, uint32_t handle);

  std::unique_ptr<Stripe[]> stripes_;
  // The process-wide list of open tables, guarded by its lock (handle_table.cpp).
  HandleTable* prev_ = nullptr;
  HandleTable* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace vorn_model
