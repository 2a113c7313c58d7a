// SPDX-License-Identifier: Apache-2.0
#include "device.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "client.h"
#include "commands.h"
#include "control_state.h"
#include "wire.h"

namespace vorn_model::device {
namespace {

// The range test comes first because it guards the index. A payload size of 0 marks a number that
// has no command.
bool KnownCommand(uint32_t cmd) {
  return cmd < wire::kCmdCount && wire::kPayloadSize[cmd] != 0;
}

// The errno of a malformed envelope, or 0.
int Check(const wire::Envelope& env) {
  if (env.reserved != 0 || !KnownCommand(env.cmd)) return EINVAL;
  if (env.size != wire::kPayloadSize[env.cmd] || env.payload == 0) return EINVAL;
  return 0;
}

void* PayloadOf(const wire::Envelope& env) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(env.payload));
}

// Where the array a merge or an array import points at lies, and how long it is; null when
// the command has none or the header is unusable.
uint8_t* ArrayOf(const wire::Envelope& env, size_t* bytes) {
  if (Check(env) != 0) return nullptr;
  uint64_t address = 0;
  uint32_t count = 0;
  size_t width = 0;
  if (env.cmd == VORN_CMD_MERGE) {
    wire::Merge m;
    std::memcpy(&m, PayloadOf(env), sizeof m);
    address = m.objs, count = m.num_objs, width = 4;
  } else if (env.cmd == VORN_CMD_IMPORT_ARR) {
    wire::ImportArray a;
    std::memcpy(&a, PayloadOf(env), sizeof a);
    address = a.list, count = a.num_objs, width = sizeof(wire::ImportEntry);
  }
  if (address == 0 || count == 0 || count > wire::kMaxArray) return nullptr;
  *bytes = count * width;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// Runs before the command, so the entry holds the inputs, not the outputs. A malformed envelope is
// recorded too, with its payload and array left empty.
TraceEntry Capture(int fd, const wire::Envelope& env) {
  TraceEntry t{};
  t.fd = fd;
  t.cmd = env.cmd;
  t.size = env.size;
  t.result = env.result;
  t.reserved = env.reserved;
  // The caller's size is used for the copy only once it equals the command's own size.
  if (KnownCommand(env.cmd) && env.size == wire::kPayloadSize[env.cmd] && env.payload != 0) {
    const auto* p = static_cast<const uint8_t*>(PayloadOf(env));
    t.payload.assign(p, p + env.size);
  }
  size_t bytes = 0;
  if (const uint8_t* a = ArrayOf(env, &bytes)) t.array.assign(a, a + bytes);
  return t;
}

// Clips the write to the destination: 8 bytes at offset 12 of a 16 byte area store only the first
// 4. Testing the offset first keeps the subtraction from wrapping.
void WriteWithin(uint8_t* dest, size_t size, uint32_t offset, const std::vector<uint8_t>& bytes) {
  if (dest == nullptr || offset >= size || bytes.empty()) return;
  std::memcpy(dest + offset, bytes.data(), std::min(bytes.size(), size - offset));
}

int Fail(int err) {
  errno = err;
  return -1;
}

// A command that cannot have its memory or its thread fails as a driver's would; nothing it
// began is left behind (each command undoes what it did before the throw).
int RunGuarded(uint32_t cmd, const commands::Call& call) {
  try {
    return commands::Run(cmd, call);
  } catch (const std::system_error&) {
    return EAGAIN;
  } catch (...) {
    return ENOMEM;
  }
}

int Perform(const commands::Call& call, uint32_t cmd) {
  if (!call.client.initialized() && cmd != VORN_CMD_CLIENT_INIT) return Fail(EPERM);
  const int err = RunGuarded(cmd, call);
  return err == 0 ? 0 : Fail(err);
}

int Scripted(const commands::Call& call, const wire::Envelope& env, const Script& s) {
  // The command's return value is dropped, but its outputs stay and the script's bytes are laid
  // over them.
  if (s.perform) (void)Perform(call, env.cmd);
  WriteWithin(static_cast<uint8_t*>(call.payload), env.size, s.offset, s.bytes);
  size_t bytes = 0;
  // The array is located after the payload was patched, so a script that changes the array's
  // address or count also moves or resizes this write.
  uint8_t* array = ArrayOf(env, &bytes);
  WriteWithin(array, bytes, s.arrayOffset, s.arrayBytes);
  if (s.setResult) {
    std::memcpy(static_cast<char*>(call.envelope) + offsetof(wire::Envelope, result), &s.result,
                sizeof s.result);
  }
  // With no scripted error, errno keeps whatever the performed command left. The return value is
  // the script's in either case.
  if (s.err != 0) errno = s.err;
  return s.ret;
}

int Dispatch(Client& client, void* arg, const wire::Envelope& env) {
  // A malformed envelope fails before a script is looked up, so it uses none up. The test also
  // keeps the shift below within the command range.
  if (int err = Check(env)) return Fail(err);
  const commands::Call call{client, PayloadOf(env), arg};
  if (control::g_flags.scripted.load() & (1u << env.cmd)) {
    Script s;
    // Another thread may take the last script after the bit was read; the command then runs
    // normally.
    if (control::TakeScript(env.cmd, &s)) return Scripted(call, env, s);
  }
  return Perform(call, env.cmd);
}

}  // namespace

int Ioctl(Client& client, int fd, unsigned long request, void* arg) {
  if (request != wire::kPrivateIoctl) return Fail(ENOTTY);
  if (arg == nullptr) return Fail(EFAULT);
  wire::Envelope env;
  std::memcpy(&env, arg, sizeof env);
  if (!control::g_flags.tracing.load()) return Dispatch(client, arg, env);
  TraceEntry entry;
  try {
    entry = Capture(fd, env);
  } catch (...) {
    return Fail(ENOMEM);
  }
  const int ret = Dispatch(client, arg, env);
  const int saved = errno;
  entry.ret = ret;
  try {
    control::AppendTrace(std::move(entry));
  } catch (...) {
    // A trace that cannot grow loses the entry, not the command.
  }
  errno = saved;
  return ret;
}

}  // namespace vorn_model::device
