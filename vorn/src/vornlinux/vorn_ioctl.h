// SPDX-License-Identifier: Apache-2.0
// The vorn device protocol: the ioctl envelope, the request number, the command numbers and
// every payload record, laid out byte for byte as the driver reads them (native byte order).
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

// Fixes the memory layout shared by user space and the driver. To send a command, the caller fills
// one payload record, puts its address, byte count and VornCommand number into an ioctl_arg, and
// passes that envelope to the device with VORN_PRIVATE_IOCTL. Addresses travel as uint64_t, so the
// layout does not depend on pointer width. Handles and similar results come back in the payload or
// in the entry list it points to, while the wait outcome comes back in the envelope. The
// static_asserts stop the build when an edit moves a field or changes a record's size.
struct ioctl_arg {
  uint32_t cmd;
  uint32_t size;   // payload bytes
  int32_t result;  // written by the driver; read only by the wait command
  uint32_t reserved;
  uint64_t payload;  // user address of the payload
};
// Four 4-byte fields and one 8-byte field give 16 + 8 = 24 bytes with no hidden padding. The
// request number below encodes this size too, so growing the envelope would also change the
// number.
static_assert(sizeof(ioctl_arg) == 24, "ioctl_arg size");
static_assert(offsetof(ioctl_arg, cmd) == 0, "ioctl_arg.cmd");
static_assert(offsetof(ioctl_arg, size) == 4, "ioctl_arg.size");
static_assert(offsetof(ioctl_arg, result) == 8, "ioctl_arg.result");
static_assert(offsetof(ioctl_arg, reserved) == 12, "ioctl_arg.reserved");
static_assert(offsetof(ioctl_arg, payload) == 16, "ioctl_arg.payload");

// From the top byte down: 0xC0 holds the read and write direction bits, 0x18 is the 24-byte
// envelope, 0x73 is 's' and 0x82 is the number. Only the envelope's size is encoded; payload sizes
// differ by command and travel in ioctl_arg.size, so one request number serves every command.
constexpr unsigned long VORN_PRIVATE_IOCTL = 0xC0187382UL;
static_assert(VORN_PRIVATE_IOCTL == _IOWR(0x73, 0x82, ioctl_arg), "read-write, 's', 0x82, 24");

// These values go to the driver as they are in ioctl_arg.cmd, so they must not be renumbered or
// closed up: 7, 8 and 11 are left unassigned here.
enum VornCommand : uint32_t {
  VORN_CMD_CREATE = 0,
  VORN_CMD_RELEASE = 1,
  VORN_CMD_SIGNAL = 2,
  VORN_CMD_MERGE = 3,
  VORN_CMD_REGISTER_CB = 4,
  VORN_CMD_DEREGISTER_CB = 5,
  VORN_CMD_WAIT = 6,
  VORN_CMD_GET_STATUS = 9,
  VORN_CMD_IMPORT_INDV = 10,
  VORN_CMD_IMPORT_ARR = 12,
  VORN_CMD_GET_FD = 13,
  VORN_CMD_CLIENT_INIT = 14,
};

// Changing this breaks the protocol, since it sets the offset of whatever follows a name: h_vorn
// sits at 64 in both the create and the release payload. It also sizes the name buffers in
// main_info and VornOS.
constexpr unsigned kVornNameSize = 64;

// Three 4-byte fields after the name give 64 + 12 = 76 bytes. Nothing here needs 8-byte alignment,
// so the compiler adds no tail padding.
struct VornClientInitPayload {
  char name[kVornNameSize];
  uint32_t id;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(VornClientInitPayload) == 76, "client-init size");
static_assert(offsetof(VornClientInitPayload, name) == 0, "client-init.name");
static_assert(offsetof(VornClientInitPayload, id) == 64, "client-init.id");
static_assert(offsetof(VornClientInitPayload, flags) == 68, "client-init.flags");
static_assert(offsetof(VornClientInitPayload, reserved) == 72, "client-init.reserved");

// h_vorn and aux are both input and output: CreateVornOSImpl fills them from the caller's info and
// copies them back after the ioctl. The size is 64 + 6 * 4 = 88 bytes.
struct VornCreatePayload {
  char name[kVornNameSize];
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
  uint32_t reserved;
};
static_assert(sizeof(VornCreatePayload) == 88, "create size");
static_assert(offsetof(VornCreatePayload, name) == 0, "create.name");
static_assert(offsetof(VornCreatePayload, h_vorn) == 64, "create.h_vorn");
static_assert(offsetof(VornCreatePayload, flags) == 68, "create.flags");
static_assert(offsetof(VornCreatePayload, type) == 72, "create.type");
static_assert(offsetof(VornCreatePayload, aux) == 76, "create.aux");
static_assert(offsetof(VornCreatePayload, id) == 80, "create.id");
static_assert(offsetof(VornCreatePayload, reserved) == 84, "create.reserved");

// The unused 64 bytes keep h_vorn at the same offset as in the create payload, so they cannot be
// dropped even though release sends no name.
struct VornReleasePayload {
  uint8_t reserved[kVornNameSize];  // where the create payload keeps the name
  uint32_t h_vorn;
};
static_assert(sizeof(VornReleasePayload) == 68, "release size");
static_assert(offsetof(VornReleasePayload, reserved) == 0, "release.reserved");
static_assert(offsetof(VornReleasePayload, h_vorn) == 64, "release.h_vorn");

// Has the same offsets as the get-status payload, but here status is an input that SignalOSImpl
// never reads back.
struct VornSignalPayload {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
static_assert(sizeof(VornSignalPayload) == 16, "signal size");
static_assert(offsetof(VornSignalPayload, h_vorn) == 0, "signal.h_vorn");
static_assert(offsetof(VornSignalPayload, status) == 4, "signal.status");
static_assert(offsetof(VornSignalPayload, reserved) == 8, "signal.reserved");

// The handles stay in the caller's array and only their address is sent, so that array must remain
// valid until the ioctl returns. new_h_vorn is read back as the result.
struct VornMergePayload {
  uint64_t objs;  // user address of num_objs 32-bit handles
  uint32_t num_objs;
  uint32_t new_h_vorn;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(VornMergePayload) == 24, "merge size");
static_assert(offsetof(VornMergePayload, objs) == 0, "merge.objs");
static_assert(offsetof(VornMergePayload, num_objs) == 8, "merge.num_objs");
static_assert(offsetof(VornMergePayload, new_h_vorn) == 12, "merge.new_h_vorn");
static_assert(offsetof(VornMergePayload, flags) == 16, "merge.flags");
static_assert(offsetof(VornMergePayload, reserved) == 20, "merge.reserved");

// reserved fills bytes 4 to 7, which alignment could otherwise leave as unnamed padding before the
// 8-byte timeout. The outcome has no field here because it arrives in ioctl_arg.result.
struct VornWaitPayload {
  uint32_t h_vorn;
  uint32_t reserved;
  uint64_t timeout;
};
static_assert(sizeof(VornWaitPayload) == 16, "wait size");
static_assert(offsetof(VornWaitPayload, h_vorn) == 0, "wait.h_vorn");
static_assert(offsetof(VornWaitPayload, reserved) == 4, "wait.reserved");
static_assert(offsetof(VornWaitPayload, timeout) == 8, "wait.timeout");

// status goes in with the caller's value and is read back after the ioctl.
struct VornGetStatusPayload {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
static_assert(sizeof(VornGetStatusPayload) == 16, "get-status size");
static_assert(offsetof(VornGetStatusPayload, h_vorn) == 0, "get-status.h_vorn");
static_assert(offsetof(VornGetStatusPayload, status) == 4, "get-status.status");
static_assert(offsetof(VornGetStatusPayload, reserved) == 8, "get-status.reserved");

// fd is signed, unlike the handle beside it, so it can hold a negative value for no descriptor.
struct VornGetFdPayload {
  uint32_t h_vorn;
  int32_t fd;
};
static_assert(sizeof(VornGetFdPayload) == 8, "get-fd size");
static_assert(offsetof(VornGetFdPayload, h_vorn) == 0, "get-fd.h_vorn");
static_assert(offsetof(VornGetFdPayload, fd) == 4, "get-fd.fd");

// Register (4) and deregister (5) share this layout. The completion record the driver
// returns has the same size and carries the cookie at the same offset.
struct VornCallbackPayload {
  uint32_t h_vorn;
  uint32_t padding;
  // Carries a user pointer as an integer. Deregistering sends the h_vorn and cookie fields again
  // but leaves userdata and timeout zero.
  uint64_t cookie;
  uint64_t userdata;
  uint64_t timeout;
  uint64_t reserved;
};
static_assert(sizeof(VornCallbackPayload) == 40, "callback size");
static_assert(offsetof(VornCallbackPayload, h_vorn) == 0, "callback.h_vorn");
static_assert(offsetof(VornCallbackPayload, padding) == 4, "callback.padding");
static_assert(offsetof(VornCallbackPayload, cookie) == 8, "callback.cookie");
static_assert(offsetof(VornCallbackPayload, userdata) == 16, "callback.userdata");
static_assert(offsetof(VornCallbackPayload, timeout) == 24, "callback.timeout");
static_assert(offsetof(VornCallbackPayload, reserved) == 32, "callback.reserved");

// Eight 4-byte fields, 32 bytes in all. After a successful import both new_h_vorn and h_vorn are
// read back, so h_vorn is not input alone.
struct VornImportIndvPayload {
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t new_h_vorn;
  uint32_t reserved0;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
  uint32_t reserved1;
};
static_assert(sizeof(VornImportIndvPayload) == 32, "import-one size");
static_assert(offsetof(VornImportIndvPayload, h_vorn) == 0, "import-one.h_vorn");
static_assert(offsetof(VornImportIndvPayload, flags) == 4, "import-one.flags");
static_assert(offsetof(VornImportIndvPayload, new_h_vorn) == 8, "import-one.new_h_vorn");
static_assert(offsetof(VornImportIndvPayload, reserved0) == 12, "import-one.reserved0");
static_assert(offsetof(VornImportIndvPayload, type) == 16, "import-one.type");
static_assert(offsetof(VornImportIndvPayload, aux) == 20, "import-one.aux");
static_assert(offsetof(VornImportIndvPayload, id) == 24, "import-one.id");
static_assert(offsetof(VornImportIndvPayload, reserved1) == 28, "import-one.reserved1");

// A fixed 16-byte header whatever the number of objects, since the entries live in a separate
// block. Three entries, for example, mean num_objs 3 and a 96-byte list.
struct VornImportArrHeader {
  uint64_t list;  // user address of num_objs entries
  uint32_t num_objs;
  uint32_t reserved;
};
static_assert(sizeof(VornImportArrHeader) == 16, "import-array header size");
static_assert(offsetof(VornImportArrHeader, list) == 0, "import-array.list");
static_assert(offsetof(VornImportArrHeader, num_objs) == 8, "import-array.num_objs");
static_assert(offsetof(VornImportArrHeader, reserved) == 12, "import-array.reserved");

// Matches the import-one payload offset for offset except at byte 20, which is reserved here, so
// an element's aux cannot be sent through an array import. new_h_vorn is the field read back for
// each entry.
struct VornImportArrEntry {
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t new_h_vorn;
  uint32_t reserved0;
  uint32_t type;
  uint32_t reserved1;  // where the import-one payload carries aux
  uint32_t id;
  uint32_t reserved2;
};
static_assert(sizeof(VornImportArrEntry) == 32, "import-array entry size");
static_assert(offsetof(VornImportArrEntry, h_vorn) == 0, "entry.h_vorn");
static_assert(offsetof(VornImportArrEntry, flags) == 4, "entry.flags");
static_assert(offsetof(VornImportArrEntry, new_h_vorn) == 8, "entry.new_h_vorn");
static_assert(offsetof(VornImportArrEntry, reserved0) == 12, "entry.reserved0");
static_assert(offsetof(VornImportArrEntry, type) == 16, "entry.type");
static_assert(offsetof(VornImportArrEntry, reserved1) == 20, "entry.reserved1");
static_assert(offsetof(VornImportArrEntry, id) == 24, "entry.id");
static_assert(offsetof(VornImportArrEntry, reserved2) == 28, "entry.reserved2");
