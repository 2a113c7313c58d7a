// SPDX-License-Identifier: Apache-2.0
// Every live handle of the process: which client owns it and which object it names.
//
// Handles come from one process-wide counter, so they are unique across clients and one
// client's handle can name the object for another's import. The table is split into shards
// by handle, each with its own lock, so that commands on different handles rarely meet.
#pragma once

#include <cstdint>
#include <memory>

namespace vorn_model {

class Client;
class Object;

namespace handles {

// A new handle of `owner` for `object`.
uint32_t Insert(const Client* owner, std::shared_ptr<Object> object);
// The object behind `handle` if `owner` owns it (any owner when `owner` is null), or null.
std::shared_ptr<Object> Find(uint32_t handle, const Client* owner);
// The object's status without taking a reference; false when `owner` has no such handle.
bool Status(uint32_t handle, const Client* owner, int32_t* status);
// Takes the handle away; its object, or null when `owner` has no such handle.
std::shared_ptr<Object> Erase(uint32_t handle, const Client* owner);
// Takes away every handle of `owner` (at close: a walk over the whole table).
void EraseOwnedBy(const Client* owner);

}  // namespace handles
}  // namespace vorn_model
