// SPDX-License-Identifier: Apache-2.0
// Description: the protocol header against the byte offsets the contract tests write their
// payloads at (driver_device.h): the request number, the command numbers, each command's
// payload size, and the size and every field offset of each record. Checked when the suite
// is compiled, for whichever driver it is built against.
#include <linux/vorn.h>

#include <cstddef>
#include <cstdint>

#include "driver_device.h"

namespace vorn_driver_test {
namespace {

// _IOWR('s', 0x82, 24 bytes).
static_assert(VORN_PRIVATE_IOCTL == 0xC0187382UL);

// Indexed by command number: entry 0 is the 88 bytes of create, entry 14 the 76 of client init.
// Numbers 7, 8 and 11 have size 0 and no constant in the assertion on command numbers below.
constexpr uint32_t kExpectedSizes[15] = {88, 68, 16, 24, 40, 40, 16, 0, 0, 16, 32, 0, 16, 8, 76};
// Evaluated by the compiler through the static_assert below, so a wrong size stops the build
// rather than failing a test.
constexpr bool SizesAgree() {
  for (uint32_t cmd = 0; cmd < 15; ++cmd) {
    if (kSizes[cmd] != kExpectedSizes[cmd]) return false;
  }
  // The loop looks at 15 entries and would not notice a command added after them, so the count is
  // compared as well.
  return VORN_CMD_COUNT == 15;
}
static_assert(SizesAgree());
// The numbers travel in the envelope's cmd field and index kSizes, so renumbering a command
// changes the protocol even if every record keeps its layout.
static_assert(kCreate == 0 && kRelease == 1 && kSignal == 2 && kMerge == 3 && kRegister == 4 &&
              kDeregister == 5 && kWait == 6 && kGetStatus == 9 && kImportOne == 10 &&
              kImportArray == 12 && kGetFd == 13 && kClientInit == 14);
static_assert(kSuccess == 2 && kTimedOut == -110 && VORN_MAX_ARRAY == 65536);

// Pastes the struct keyword in front of the type and builds the message from the arguments: a
// wrong offset in AT(vorn_merge, objs, 0) is reported as "vorn_merge.objs".
#define AT(type, field, offset) \
  static_assert(offsetof(struct type, field) == (offset), #type "." #field)

// Sizes are asserted besides offsets because a field added at the end moves no offset. These 24
// bytes also appear in the request number, as its size part 0x18.
static_assert(sizeof(struct vorn_envelope) == 24);
AT(vorn_envelope, cmd, 0);
AT(vorn_envelope, size, 4);
AT(vorn_envelope, result, 8);
AT(vorn_envelope, reserved, 12);
AT(vorn_envelope, payload, 16);

static_assert(sizeof(struct vorn_client_init) == 76);
AT(vorn_client_init, name, 0);
AT(vorn_client_init, id, 64);
AT(vorn_client_init, flags, 68);
AT(vorn_client_init, reserved, 72);

// The name takes 64 bytes and six 4-byte words follow it: 64 + 6 * 4 = 88.
static_assert(sizeof(struct vorn_create) == 88);
AT(vorn_create, name, 0);
AT(vorn_create, h_vorn, 64);
AT(vorn_create, flags, 68);
AT(vorn_create, type, 72);
AT(vorn_create, aux, 76);
AT(vorn_create, id, 80);
AT(vorn_create, reserved, 84);

static_assert(sizeof(struct vorn_release) == 68);
AT(vorn_release, reserved, 0);
// The handle sits at 64, the offset at which create returns it, and not at 0 as in the status,
// callback and wait records.
AT(vorn_release, h_vorn, 64);

static_assert(sizeof(struct vorn_status) == 16);
AT(vorn_status, h_vorn, 0);
AT(vorn_status, status, 4);
AT(vorn_status, reserved, 8);

static_assert(sizeof(struct vorn_merge) == 24);
AT(vorn_merge, objs, 0);
AT(vorn_merge, num_objs, 8);
AT(vorn_merge, new_h_vorn, 12);
AT(vorn_merge, flags, 16);
AT(vorn_merge, reserved, 20);

static_assert(sizeof(struct vorn_callback) == 40);
AT(vorn_callback, h_vorn, 0);
// Named padding: it brings the 8-byte cookie to an aligned offset without a hidden gap that
// callers could not clear by name.
AT(vorn_callback, pad, 4);
AT(vorn_callback, cookie, 8);
AT(vorn_callback, userdata, 16);
AT(vorn_callback, timeout, 24);
AT(vorn_callback, reserved, 32);

static_assert(sizeof(struct vorn_wait) == 16);
AT(vorn_wait, h_vorn, 0);
AT(vorn_wait, reserved, 4);
AT(vorn_wait, timeout, 8);

static_assert(sizeof(struct vorn_import_one) == 32);
AT(vorn_import_one, h_vorn, 0);
AT(vorn_import_one, flags, 4);
AT(vorn_import_one, new_h_vorn, 8);
AT(vorn_import_one, reserved0, 12);
AT(vorn_import_one, type, 16);
AT(vorn_import_one, aux, 20);
AT(vorn_import_one, id, 24);
AT(vorn_import_one, reserved1, 28);

static_assert(sizeof(struct vorn_import_arr) == 16);
AT(vorn_import_arr, list, 0);
AT(vorn_import_arr, num_objs, 8);
AT(vorn_import_arr, reserved, 12);

// An entry has the size and offsets of the import-one record. They differ in the word at 20, which
// is aux there and a reserved word here.
static_assert(sizeof(struct vorn_import_entry) == 32);
AT(vorn_import_entry, h_vorn, 0);
AT(vorn_import_entry, flags, 4);
AT(vorn_import_entry, new_h_vorn, 8);
AT(vorn_import_entry, reserved0, 12);
AT(vorn_import_entry, type, 16);
AT(vorn_import_entry, reserved1, 20);
AT(vorn_import_entry, id, 24);
AT(vorn_import_entry, reserved2, 28);

static_assert(sizeof(struct vorn_get_fd) == 8);
AT(vorn_get_fd, h_vorn, 0);
AT(vorn_get_fd, fd, 4);

// A read hands out this record, hence the 40 the tests expect from it. Cookie, userdata and
// timeout keep their offsets from the callback record, while status takes the place of the pad.
static_assert(sizeof(struct vorn_record) == 40);
AT(vorn_record, h_vorn, 0);
AT(vorn_record, status, 4);
AT(vorn_record, cookie, 8);
AT(vorn_record, userdata, 16);
AT(vorn_record, timeout, 24);
AT(vorn_record, reserved, 32);

#undef AT

}  // namespace
}  // namespace vorn_driver_test
