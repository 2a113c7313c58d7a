// SPDX-License-Identifier: Apache-2.0
// Test controls of the vorn driver model. Tests only: the library never includes this.
//
// All controls are process-wide and thread-safe. Reset() drops every armed control and the
// trace (open clients and their objects stay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_model {

// open("/dev/vorn_device") fails with ENOENT while absent.
void SetDeviceAbsent(bool absent);

// Model descriptors now open in this process: device clients plus descriptors from get-fd.
int OpenDescriptorCount();
// Device clients now open.
int OpenClientCount();

// The next call of command `cmd` (any client) is not performed; instead the ioctl returns
// `ret` with errno `err`, the envelope's result word is set to `result` when setResult, and
// `bytes` are written into the payload at `offset` (within the sent size) before returning.
struct Script {
  int ret = 0;
  int err = 0;
  bool setResult = false;
  int32_t result = 0;
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
  // When true the command is performed first and the script's values are applied after.
  bool perform = false;
  // Merge and import-array: `arrayBytes` are written into the array the payload points at
  // (the handles, or the entries), at `arrayOffset` within it.
  uint32_t arrayOffset = 0;
  std::vector<uint8_t> arrayBytes;
};
void ScriptNext(uint32_t cmd, const Script& script);

// poll faults on device descriptors: the next `count` polls that include a device descriptor
// return as described (kFail: -1 with EINTR; the others: that revent alone on the device).
enum class PollFault { kNone, kFail, kHup, kErr, kNval };
void SetPollFault(PollFault fault, int count);

// The next close of a model descriptor closes it, then returns -1 with errno `err`.
void FailNextClose(int err);

// Queues a raw 40-byte completion record on the client behind device descriptor `fd`.
void InjectRecord(int fd, const uint8_t (&record)[40]);
// Queues a record with the given status and cookie (other bytes zero).
void InjectCompletion(int fd, uint32_t status, uint64_t cookie);
// The next read on `fd` that finds a record returns only its first `bytes` bytes (1 to 39);
// the record is consumed.
void InjectShortRead(int fd, size_t bytes);
// Time-outs armed by the client behind device descriptor `fd` that have neither passed nor
// been disarmed (by a signal, a deregister or close); -1 when `fd` is no client.
int ArmedTimeoutCount(int fd);
// Registrations armed by all clients, neither completed, timed out, withdrawn nor closed.
int ArmedRegistrationCount();

// One command as the model received it.
struct TraceEntry {
  int fd;
  uint32_t cmd;
  uint32_t size;
  int32_t result;                // the envelope's result word as sent
  uint32_t reserved;             // the envelope's reserved word as sent
  std::vector<uint8_t> payload;  // `size` bytes as sent
  // Merge: the num_objs handles at objs (4 bytes each). Import-array: the num_objs entries
  // at list (32 bytes each). Empty otherwise.
  std::vector<uint8_t> array;
  int ret;  // what the ioctl returned
};
void StartTrace();
void StopTrace();
std::vector<TraceEntry> TakeTrace();

void Reset();

// What the model holds for a live handle of any client.
struct ObjectInfo {
  std::string name;
  uint32_t flags = 0;
  uint32_t type = 0;
  uint32_t aux = 0;
  uint32_t id = 0;
  int32_t status = 0;  // 0 while unsignalled
};
// False when `handle` is not live.
bool GetObjectInfo(uint32_t handle, ObjectInfo* info);
// Objects alive in the model (named by handles, or still needed by registrations, get-fd
// descriptors or merges).
int LiveObjectCount();

// The process-wide handle counter goes on from `next`.
void MoveHandleCounter(uint32_t next);

}  // namespace vorn_model
