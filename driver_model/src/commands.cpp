// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <errno.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "client.h"
#include "fence_fd.h"
#include "object.h"
#include "registration.h"
#include "wire.h"

namespace vorn_model::commands {
namespace {

using wire::kMaxArray;

// Copies the value out byte by byte because the address comes from the caller as a plain integer
// and need not be aligned for T. The handler then works on its own copy, so a later change to the
// caller's memory cannot get past a check already made.
template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes one output field and leaves the rest of the caller's payload as it was. The assertion
// stops a value of some other width, such as a bool, from being stored in a 4 or 8 byte field.
template <typename Field>
void Store(void* payload, size_t offset, Field value) {
  static_assert(sizeof(Field) == 4 || sizeof(Field) == 8);
  std::memcpy(static_cast<char*>(payload) + offset, &value, sizeof value);
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Takes the field by reference so that sizeof covers a whole reserved array and not just a pointer
// to it.
template <typename T>
bool Zero(const T& field) {
  return AllZero(&field, sizeof field);
}

// A wait's time-out; from 2^43 ms on, never.
std::chrono::milliseconds Millis(uint64_t timeout) {
  return timeout >= (uint64_t{1} << 43) ? Object::kForever
                                        : std::chrono::milliseconds(static_cast<int64_t>(timeout));
}

int ClientInit(const Call& c) {
  const auto p = Load<wire::ClientInit>(c.payload);
  if (!Zero(p.reserved)) return EINVAL;
  return c.client.Initialize(p) ? 0 : EEXIST;
}

int Create(const Call& c) {
  const auto p = Load<wire::Create>(c.payload);
  if (!Zero(p.reserved)) return EINVAL;
  ObjectAttributes a;
  a.name.assign(p.name, strnlen(p.name, sizeof p.name));
  a.flags = p.flags;
  a.type = p.type;
  a.aux = p.aux;
  a.id = p.id;
  uint32_t h = 0;
  if (int err = c.client.AddHandle(std::make_shared<Object>(std::move(a)), &h)) return err;
  Store(c.payload, offsetof(wire::Create, h_vorn), h);
  return 0;
}

int Release(const Call& c) {
  const auto p = Load<wire::Release>(c.payload);
  if (!Zero(p.reserved)) return EINVAL;
  return c.client.Erase(p.h_vorn) ? 0 : ENOENT;
}

int Signal(const Call& c) {
  const auto p = Load<wire::Signal>(c.payload);
  if (!Zero(p.reserved) || p.status == 0) return EINVAL;
  auto object = c.client.Find(p.h_vorn);
  if (!object) return ENOENT;
  return object->Signal(static_cast<int32_t>(p.status)) ? 0 : EALREADY;
}

int Merge(const Call& c) {
  const auto p = Load<wire::Merge>(c.payload);
  if (!Zero(p.reserved) || p.num_objs == 0) return EINVAL;
  if (p.num_objs > kMaxArray) return E2BIG;
  if (p.objs == 0) return EFAULT;
  const auto* list = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p.objs));
  std::vector<std::shared_ptr<Object>> members(p.num_objs);
  for (uint32_t i = 0; i < p.num_objs; ++i) {
    members[i] = c.client.Find(Load<uint32_t>(list + 4 * i));
    if (!members[i]) return ENOENT;
  }
  uint32_t h = 0;
  if (int err = c.client.AddHandle(Object::Merge(std::move(members), p.flags), &h)) return err;
  Store(c.payload, offsetof(wire::Merge, new_h_vorn), h);
  return 0;
}

int Register(const Call& c) {
  const auto p = Load<wire::Callback>(c.payload);
  if (!Zero(p.pad) || !Zero(p.reserved)) return EINVAL;
  auto object = c.client.Find(p.h_vorn);
  if (!object) return ENOENT;
  return c.client.Register(std::move(object), p);
}

// Shares the payload layout of Register but uses only the handle and the cookie to find the
// registration; userdata and timeout are ignored.
int Deregister(const Call& c) {
  const auto p = Load<wire::Callback>(c.payload);
  if (!Zero(p.pad) || !Zero(p.reserved)) return EINVAL;
  return c.client.Deregister(p.h_vorn, p.cookie) ? 0 : ENOENT;
}

int Wait(const Call& c) {
  const auto p = Load<wire::Wait>(c.payload);
  if (!Zero(p.reserved)) return EINVAL;
  auto object = c.client.Find(p.h_vorn);
  if (!object) return ENOENT;
  const int32_t result = object->Wait(Millis(p.timeout));
  std::memcpy(static_cast<char*>(c.envelope) + offsetof(wire::Envelope, result), &result,
              sizeof result);
  return 0;
}

int GetStatus(const Call& c) {
  const auto p = Load<wire::GetStatus>(c.payload);
  if (!Zero(p.reserved)) return EINVAL;
  auto object = c.client.Find(p.h_vorn);
  if (!object) return ENOENT;
  Store(c.payload, offsetof(wire::GetStatus, status), object->status());
  return 0;
}

bool KnownImportType(uint32_t type) {
  return type == 0 || type == 4 || type == 8;
}

int ImportOne(const Call& c) {
  const auto p = Load<wire::ImportOne>(c.payload);
  if (!Zero(p.reserved0) || !Zero(p.reserved1) || !KnownImportType(p.type)) return EINVAL;
  auto object = Client::FindAny(p.h_vorn);
  if (!object) return ENOENT;
  uint32_t h = 0;
  if (int err = c.client.AddHandle(std::move(object), &h)) return err;
  Store(c.payload, offsetof(wire::ImportOne, new_h_vorn), h);
  return 0;
}

int ImportArray(const Call& c) {
  const auto p = Load<wire::ImportArray>(c.payload);
  if (!Zero(p.reserved) || p.num_objs == 0) return EINVAL;
  if (p.num_objs > kMaxArray) return E2BIG;
  if (p.list == 0) return EFAULT;
  auto* list = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p.list));
  std::vector<std::shared_ptr<Object>> objects(p.num_objs);
  for (uint32_t i = 0; i < p.num_objs; ++i) {
    const auto e = Load<wire::ImportEntry>(list + sizeof(wire::ImportEntry) * i);
    if (!Zero(e.reserved0) || !Zero(e.reserved1) || !Zero(e.reserved2) ||
        !KnownImportType(e.type)) {
      return EINVAL;
    }
    objects[i] = Client::FindAny(e.h_vorn);
    if (!objects[i]) return ENOENT;
  }
  std::vector<uint32_t> issued(p.num_objs);
  uint32_t done = 0;
  int err = 0;
  try {
    for (; done < p.num_objs && err == 0; ++done) {
      err = c.client.AddHandle(std::move(objects[done]), &issued[done]);
    }
  } catch (...) {
    err = ENOMEM;  // as the boundary would say, once nothing is left behind
  }
  if (err != 0) {
    for (uint32_t j = 0; j < done; ++j) c.client.Erase(issued[j]);
    return err;
  }
  for (uint32_t i = 0; i < p.num_objs; ++i) {
    std::memcpy(list + sizeof(wire::ImportEntry) * i + offsetof(wire::ImportEntry, new_h_vorn),
                &issued[i], sizeof issued[i]);
  }
  return 0;
}

int GetFd(const Call& c) {
  const auto p = Load<wire::GetFd>(c.payload);
  auto object = c.client.Find(p.h_vorn);
  if (!object) return ENOENT;
  const int fd = FenceFd::Open(std::move(object));
  if (fd < 0) return errno;
  Store(c.payload, offsetof(wire::GetFd, fd), fd);
  return 0;
}

using Handler = int (*)(const Call&);
// Indexed by command number, so the order matters: GetStatus must stay at 9. The null entries at
// 7, 8 and 11 need a payload size of 0 in wire::kPayloadSize, which makes the device layer reject
// those numbers.
constexpr Handler kHandlers[wire::kCmdCount] = {
    Create,  Release,   Signal,    Merge,   Register,    Deregister, Wait,       nullptr,
    nullptr, GetStatus, ImportOne, nullptr, ImportArray, GetFd,      ClientInit,
};

}  // namespace

// Does no test of its own: `cmd` must be in range and have a handler, which the device layer
// establishes from the envelope before it calls. That layer also refuses commands on a client that
// is not initialised yet.
int Run(uint32_t cmd, const Call& call) {
  return kHandlers[cmd](call);
}

}  // namespace vorn_model::commands
