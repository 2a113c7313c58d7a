// SPDX-License-Identifier: Apache-2.0
// One client's handles: which object each names, as a driver keeps an id table per open file.
//
// Handle numbers come from one process-wide counter, which each thread takes in blocks of 64,
// so they are unique among the handles of all clients and not reused before the counter
// wraps. The table is a hash split into stripes by handle number, each stripe a lock and its
// entries on lines of their own: a command touches the stripe of its handle only, so threads
// using different handles write no line in common, and consecutive handles (one thread's
// creates) lie in different stripes. A stripe's first entry lives in the stripe itself, so a
// command on a stripe that holds one handle touches one pair of lines.
//
// Import names a live handle of any client: every table that is not closed is in one
// process-wide list, which FindAny() walks under its lock. Close() takes the table off the
// list and then empties each stripe, closing it to new entries.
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

 private:
  struct Entry {
    uint32_t handle = 0;  // 0: free
    std::shared_ptr<Object> object;
  };
  // 128 bytes: a line and the one the adjacent-line prefetcher pulls with it.
  struct alignas(128) Stripe {
    std::mutex mu;
    bool closed = false;             // guarded by mu
    Entry first;                     // guarded by mu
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
