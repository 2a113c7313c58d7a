// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <deque>
#include <mutex>

#include "client.h"
#include "control_state.h"
#include "descriptor_table.h"
#include "object.h"
#include "vorn_model/controls.h"
#include "wire.h"

namespace vorn_model {
namespace control {

Flags g_flags;

namespace {

// Meaningful only while g_flags.pollFaults is above zero.
std::atomic<int> g_pollFaultKind{0};

// The bits in g_flags.scripted mirror which script queues are non-empty. They change only under
// `mu`, together with the queues.
struct State {
  std::mutex mu;
  std::deque<Script> scripts[wire::kCmdCount];  // guarded by mu
  std::vector<TraceEntry> trace;                // guarded by mu
};

State& state() {
  static State* s = new State;  // never destroyed: commands may run during exit
  return *s;
}

}  // namespace

bool TakeScript(uint32_t cmd, Script* script) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto& queue = s.scripts[cmd];
  // The caller saw the bit without the lock, so another thread may have taken the last script
  // since.
  if (queue.empty()) return false;
  *script = std::move(queue.front());
  queue.pop_front();
  // Cleared under the lock that guards the queue, so it cannot wipe out a bit that ScriptNext has
  // just set. For command 3 the mask clears the bit of value 8.
  if (queue.empty()) g_flags.scripted.fetch_and(~(1u << cmd));
  return true;
}

// Uses up one fault per call: with a count of 2, two calls get the fault and the third gets kNone.
// A failed exchange reloads `left`, so concurrent polls cannot take the count below zero.
PollFault CurrentPollFault() {
  int left = g_flags.pollFaults.load();
  while (left > 0) {
    if (g_flags.pollFaults.compare_exchange_weak(left, left - 1)) {
      return static_cast<PollFault>(g_pollFaultKind.load());
    }
  }
  return PollFault::kNone;
}

void AppendTrace(TraceEntry&& entry) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Tested again under the lock, since tracing may have stopped while the command ran; its entry
  // is then dropped.
  if (g_flags.tracing.load()) s.trace.push_back(std::move(entry));
}

void LockForFork() {
  state().mu.lock();
}

void UnlockAfterFork() {
  state().mu.unlock();
}

// The count goes to zero first and comes back last, so a poll that takes from the new count also
// finds the new kind.
void SetPollFault(PollFault fault, int count) {
  g_flags.pollFaults.store(0);
  g_pollFaultKind.store(static_cast<int>(fault));
  g_flags.pollFaults.store(fault == PollFault::kNone ? 0 : count);
}

}  // namespace control

namespace {

Ref<Client> ClientAt(int fd) {
  Ref<Descriptor> d = descriptors::Acquire(fd);
  if (!d || d->kind() != Descriptor::Kind::kClient) return {};
  // Moves the reference from one Ref to the other without touching the count. The cast relies on
  // the kind test above; a descriptor of another kind is released on the early return.
  return Ref<Client>(static_cast<Client*>(d.release()));
}

}  // namespace

void SetDeviceAbsent(bool absent) {
  control::g_flags.deviceAbsent.store(absent);
}

int OpenDescriptorCount() {
  return descriptors::OpenCount();
}
int OpenClientCount() {
  return descriptors::ClientCount();
}

// Scripts for one command queue up and are used in order, one per call. An unknown number is
// ignored, which also keeps the array index and the shift in bounds.
void ScriptNext(uint32_t cmd, const Script& script) {
  if (cmd >= wire::kCmdCount) return;
  auto& s = control::state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.scripts[cmd].push_back(script);
  control::g_flags.scripted.fetch_or(1u << cmd);
}

void SetPollFault(PollFault fault, int count) {
  control::SetPollFault(fault, count);
}

void FailNextClose(int err) {
  control::g_flags.closeError.store(err);
}

void InjectRecord(int fd, const uint8_t (&record)[40]) {
  if (Ref<Client> c = ClientAt(fd)) c->Inject(record);
}

// Fields other than status and cookie are zero in the injected record. Nothing happens when `fd`
// is not a client.
void InjectCompletion(int fd, uint32_t status, uint64_t cookie) {
  wire::CompletionRecord r{};
  r.status = status;
  r.cookie = cookie;
  uint8_t raw[40];
  std::memcpy(raw, &r, sizeof raw);
  InjectRecord(fd, raw);
}

void InjectShortRead(int fd, size_t bytes) {
  // Only a true partial length is accepted. Reset passes 0 straight to the client instead.
  if (bytes == 0 || bytes >= sizeof(wire::CompletionRecord)) return;
  if (Ref<Client> c = ClientAt(fd)) c->InjectShortRead(bytes);
}

int ArmedRegistrationCount() {
  return static_cast<int>(Client::ArmedRegistrationCount());
}

int ArmedTimeoutCount(int fd) {
  Ref<Client> c = ClientAt(fd);
  return c ? static_cast<int>(c->ArmedTimeoutCount()) : -1;
}

void StartTrace() {
  control::g_flags.tracing.store(true);
}
void StopTrace() {
  control::g_flags.tracing.store(false);
}

std::vector<TraceEntry> TakeTrace() {
  auto& s = control::state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Moving the vector out leaves it empty, so each entry is handed out once. Tracing itself stays
  // on.
  return std::move(s.trace);
}

// Tracing is switched off before the trace is cleared, so a command that finishes later finds it
// off in AppendTrace and cannot refill the list.
void Reset() {
  SetDeviceAbsent(false);
  SetPollFault(PollFault::kNone, 0);
  FailNextClose(0);
  StopTrace();
  {
    auto& s = control::state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& q : s.scripts) q.clear();
    control::g_flags.scripted.store(0);
    s.trace.clear();
  }
  for (int fd = 0; fd < descriptors::kCapacity; ++fd) {
    // One atomic load skips the unused numbers, so the table's lock is taken only for the model's
    // own descriptors.
    if (!descriptors::MaybeModel(fd)) continue;
    if (Ref<Client> c = ClientAt(fd)) c->InjectShortRead(0);
  }
}

bool GetObjectInfo(uint32_t handle, ObjectInfo* info) {
  std::shared_ptr<Object> object = Client::FindAny(handle);
  if (!object || info == nullptr) return object != nullptr;
  const ObjectAttributes& a = object->attributes();
  info->name = a.name;
  info->flags = a.flags;
  info->type = a.type;
  info->aux = a.aux;
  info->id = a.id;
  info->status = object->status();
  return true;
}

int LiveObjectCount() {
  return Object::LiveCount();
}

void MoveHandleCounter(uint32_t next) {
  Client::MoveHandleCounter(next);
}

}  // namespace vorn_model
