// SPDX-License-Identifier: Apache-2.0
// One asynchronous wait armed by a client. It ends exactly once, by the signal of its object,
// by its time-out, by deregister or by the client's close: whichever takes it out of the
// client's registrations first (under the client's lock) decides. Only a signal or a time-out
// queues its record, into which nothing need be allocated any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "descriptor_table.h"
#include "wire.h"

namespace vorn_model {

class Client;
class Object;

struct Registration {
  using Clock = std::chrono::steady_clock;

  Registration(Ref<Client> owner, std::shared_ptr<Object> target, const wire::Callback& p)
      : client(std::move(owner)), object(std::move(target)), record(1) {
    wire::CompletionRecord& r = record.front();
    r.h_vorn = p.h_vorn;
    r.cookie = p.cookie;
    r.userdata = p.userdata;
    r.timeout = p.timeout;
  }

  const Ref<Client> client;
  const std::shared_ptr<Object> object;
  uint32_t handle() const { return record.front().h_vorn; }
  uint64_t cookie() const { return record.front().cookie; }
  uint64_t timeout() const { return record.front().timeout; }

  // The record to queue, allocated with the registration; guarded by the client's lock.
  std::list<wire::CompletionRecord> record;
  // Its place among the client's time-outs; guarded by the client's lock.
  bool timed = false;
  std::multimap<Clock::time_point, std::shared_ptr<Registration>>::iterator deadline;
  // Its place in the object's list; guarded by the object's lock.
  size_t slot = 0;
};

}  // namespace vorn_model
