// SPDX-License-Identifier: Apache-2.0
// The device protocol as the model decodes it: the envelope, each command's payload and the
// completion record. Native (little-endian) byte order, natural alignment. These are the
// model's own definitions, written apart from the client library's, so that a disagreement
// between the two shows up in the tests instead of being shared by both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_model::wire {

// _IOWR(0x73, 0x82, 24 bytes)
constexpr unsigned long kPrivateIoctl = 0xC0187382UL;

// The values are positions in kPayloadSize, so a new command needs its size entered at the same
// position there. The unused numbers 7, 8 and 11 hold 0 in that table.
enum Cmd : uint32_t {
  kCreate = 0,
  kRelease = 1,
  kSignal = 2,
  kMerge = 3,
  kRegister = 4,
  kDeregister = 5,
  kWait = 6,
  kGetStatus = 9,
  kImportOne = 10,
  kImportArray = 12,
  kGetFd = 13,
  kClientInit = 14,
};
// One past the highest command number, 14, not the number of enumerators, since the gaps take a
// place in kPayloadSize too. A command number must be below this before it indexes the table.
constexpr uint32_t kCmdCount = 15;

// Completion status of a registration whose time-out passed: -ETIMEDOUT.
constexpr int32_t kTimedOut = -110;

// Its 24 bytes are part of kPrivateIoctl (0x18 in the size bits), so a change of size changes the
// request number as well. The reserved word keeps payload at offset 16 even where uint64_t aligns
// to 4 bytes, as on 32-bit x86.
struct Envelope {
  uint32_t cmd;
  uint32_t size;
  int32_t result;
  uint32_t reserved;
  uint64_t payload;
};
// The size alone would not catch two fields of equal width trading places, so the offsets are
// pinned as well, here and for the structs below.
static_assert(sizeof(Envelope) == 24);
static_assert(offsetof(Envelope, cmd) == 0);
static_assert(offsetof(Envelope, size) == 4);
static_assert(offsetof(Envelope, result) == 8);
static_assert(offsetof(Envelope, reserved) == 12);
static_assert(offsetof(Envelope, payload) == 16);

struct ClientInit {
  // Fixed room inside the payload; the layout itself promises no terminating zero, so a reader has
  // to stop after 64 bytes.
  char name[64];
  uint32_t id;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(ClientInit) == 76);
static_assert(offsetof(ClientInit, name) == 0);
static_assert(offsetof(ClientInit, id) == 64);
static_assert(offsetof(ClientInit, flags) == 68);
static_assert(offsetof(ClientInit, reserved) == 72);

// 64 bytes of name and six 32-bit words make 88. With no 64-bit member the alignment is 4, so no
// tail padding is added.
struct Create {
  char name[64];
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
  uint32_t reserved;
};
static_assert(sizeof(Create) == 88);
static_assert(offsetof(Create, name) == 0);
static_assert(offsetof(Create, h_vorn) == 64);
static_assert(offsetof(Create, flags) == 68);
static_assert(offsetof(Create, type) == 72);
static_assert(offsetof(Create, aux) == 76);
static_assert(offsetof(Create, id) == 80);
static_assert(offsetof(Create, reserved) == 84);

struct Release {
  uint8_t reserved[64];
  // The handle follows 64 reserved bytes here, while Signal, Wait and GetStatus carry it at offset
  // 0.
  uint32_t h_vorn;
};
static_assert(sizeof(Release) == 68);
static_assert(offsetof(Release, reserved) == 0);
static_assert(offsetof(Release, h_vorn) == 64);

// Signal, Wait, GetStatus and ImportArray are all 16 bytes long, so a payload's size does not tell
// which command it belongs to; only the command number does.
struct Signal {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
static_assert(sizeof(Signal) == 16);
static_assert(offsetof(Signal, h_vorn) == 0);
static_assert(offsetof(Signal, status) == 4);
static_assert(offsetof(Signal, reserved) == 8);

struct Merge {
  // A fixed 64-bit integer rather than a pointer, so that the offsets after it are the same in
  // 32-bit and 64-bit builds. The struct stays 24 bytes whatever num_objs says.
  uint64_t objs;
  uint32_t num_objs;
  uint32_t new_h_vorn;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(Merge) == 24);
static_assert(offsetof(Merge, objs) == 0);
static_assert(offsetof(Merge, num_objs) == 8);
static_assert(offsetof(Merge, new_h_vorn) == 12);
static_assert(offsetof(Merge, flags) == 16);
static_assert(offsetof(Merge, reserved) == 20);

// Register and deregister share this layout.
struct Callback {
  uint32_t h_vorn;
  // Spelled out so that cookie lands on offset 8 under either alignment of uint64_t.
  // CompletionRecord puts its status in this place.
  uint32_t pad;
  uint64_t cookie;
  uint64_t userdata;
  // 0 means no time-out: Timer::Disarm returns at once for such a registration, without taking the
  // timer's lock.
  uint64_t timeout;
  uint64_t reserved;
};
static_assert(sizeof(Callback) == 40);
static_assert(offsetof(Callback, h_vorn) == 0);
static_assert(offsetof(Callback, pad) == 4);
static_assert(offsetof(Callback, cookie) == 8);
static_assert(offsetof(Callback, userdata) == 16);
static_assert(offsetof(Callback, timeout) == 24);
static_assert(offsetof(Callback, reserved) == 32);

struct Wait {
  uint32_t h_vorn;
  // Fills the gap before the 64-bit timeout, which would otherwise be unnamed padding or, with
  // 4-byte alignment, missing.
  uint32_t reserved;
  uint64_t timeout;
};
static_assert(sizeof(Wait) == 16);
static_assert(offsetof(Wait, h_vorn) == 0);
static_assert(offsetof(Wait, reserved) == 4);
static_assert(offsetof(Wait, timeout) == 8);

// Has the same offsets as Signal, so a change to one does not carry over to the other unless made
// in both.
struct GetStatus {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
static_assert(sizeof(GetStatus) == 16);
static_assert(offsetof(GetStatus, h_vorn) == 0);
static_assert(offsetof(GetStatus, status) == 4);
static_assert(offsetof(GetStatus, reserved) == 8);

// Eight 32-bit words, with h_vorn at 0 and new_h_vorn apart from it at 8, so writing one leaves
// the other intact.
struct ImportOne {
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t new_h_vorn;
  uint32_t reserved0;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
  uint32_t reserved1;
};
static_assert(sizeof(ImportOne) == 32);
static_assert(offsetof(ImportOne, h_vorn) == 0);
static_assert(offsetof(ImportOne, flags) == 4);
static_assert(offsetof(ImportOne, new_h_vorn) == 8);
static_assert(offsetof(ImportOne, reserved0) == 12);
static_assert(offsetof(ImportOne, type) == 16);
static_assert(offsetof(ImportOne, aux) == 20);
static_assert(offsetof(ImportOne, id) == 24);
static_assert(offsetof(ImportOne, reserved1) == 28);

struct ImportArray {
  uint64_t list;
  uint32_t num_objs;
  uint32_t reserved;
};
static_assert(sizeof(ImportArray) == 16);
static_assert(offsetof(ImportArray, list) == 0);
static_assert(offsetof(ImportArray, num_objs) == 8);
static_assert(offsetof(ImportArray, reserved) == 12);

// Matches ImportOne offset for offset, but the word at 20 is reserved here and aux there, so the
// two are not interchangeable. It has no entry of its own in kPayloadSize, as it is not a
// command's payload.
struct ImportEntry {
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t new_h_vorn;
  uint32_t reserved0;
  uint32_t type;
  uint32_t reserved1;
  uint32_t id;
  uint32_t reserved2;
};
static_assert(sizeof(ImportEntry) == 32);
static_assert(offsetof(ImportEntry, h_vorn) == 0);
static_assert(offsetof(ImportEntry, flags) == 4);
static_assert(offsetof(ImportEntry, new_h_vorn) == 8);
static_assert(offsetof(ImportEntry, reserved0) == 12);
static_assert(offsetof(ImportEntry, type) == 16);
static_assert(offsetof(ImportEntry, reserved1) == 20);
static_assert(offsetof(ImportEntry, id) == 24);
static_assert(offsetof(ImportEntry, reserved2) == 28);

struct GetFd {
  uint32_t h_vorn;
  // Signed, unlike the handle beside it, so that it can hold a descriptor number as the C
  // library's int does.
  int32_t fd;
};
static_assert(sizeof(GetFd) == 8);
static_assert(offsetof(GetFd, h_vorn) == 0);
static_assert(offsetof(GetFd, fd) == 4);

// What read returns: the registration's fields with the status in the padding's place.
struct CompletionRecord {
  uint32_t h_vorn;
  // Holds the bits of a signed status: Registration::Complete casts, so kTimedOut, -110, is stored
  // as 0xFFFFFF92 and a reader must cast it back to int32_t.
  uint32_t status;
  uint64_t cookie;
  uint64_t userdata;
  uint64_t timeout;
  // Zero in records built by Registration::Complete, which value-initializes the record and does
  // not set this field.
  uint64_t reserved;
};
// Must stay equal to RecordQueue::kRecordSize, as Push copies that many bytes from a record
// without being told its length.
static_assert(sizeof(CompletionRecord) == 40);
static_assert(offsetof(CompletionRecord, h_vorn) == 0);
static_assert(offsetof(CompletionRecord, status) == 4);
static_assert(offsetof(CompletionRecord, cookie) == 8);
static_assert(offsetof(CompletionRecord, userdata) == 16);
static_assert(offsetof(CompletionRecord, timeout) == 24);
static_assert(offsetof(CompletionRecord, reserved) == 32);

// Payload size of each command; 0 marks a number that is not a command.
constexpr uint32_t kPayloadSize[kCmdCount] = {
    sizeof(Create),
    sizeof(Release),
    sizeof(Signal),
    sizeof(Merge),
    sizeof(Callback),
    sizeof(Callback),
    sizeof(Wait),
    0,
    0,
    sizeof(GetStatus),
    sizeof(ImportOne),
    0,
    sizeof(ImportArray),
    sizeof(GetFd),
    sizeof(ClientInit),
};

// Longest handle list a merge or an array import accepts.
constexpr uint32_t kMaxArray = 65536;

}  // namespace vorn_model::wire
