// SPDX-License-Identifier: GPL-2.0-only
/*
 * The protocol's layout, pinned where the module is built: a header change that moves a
 * field fails the build instead of the peer.
 */
#include <linux/build_bug.h>
#include <linux/stddef.h>

#include "vorn.h"

// Checks at compile time that the ioctl number and the size and field offsets of the structures
// passed to user space have fixed values; it emits no code. vorn_ioctl serves 32-bit callers
// through compat_ptr_ioctl, which converts only the pointer, so both word sizes must share these
// layouts. In the generic Linux ioctl encoding, bits 16 to 29 hold the argument size: here 0x18,
// the 24 bytes of struct vorn_envelope, so the two change together.
static_assert(VORN_PRIVATE_IOCTL == 0xC0187382u);
static_assert(sizeof(struct vorn_envelope) == 24);
static_assert(offsetof(struct vorn_envelope, result) == 8);
static_assert(offsetof(struct vorn_envelope, reserved) == 12);
static_assert(offsetof(struct vorn_envelope, payload) == 16);
// 76 is no multiple of 8: a naturally aligned 64-bit member would pad the structure to 80 and fail
// here.
static_assert(sizeof(struct vorn_client_init) == 76);
static_assert(offsetof(struct vorn_client_init, id) == 64);
static_assert(offsetof(struct vorn_client_init, reserved) == 72);
static_assert(sizeof(struct vorn_create) == 88);
static_assert(offsetof(struct vorn_create, h_vorn) == 64);
static_assert(offsetof(struct vorn_create, aux) == 76);
static_assert(offsetof(struct vorn_create, reserved) == 84);
static_assert(sizeof(struct vorn_release) == 68);
static_assert(offsetof(struct vorn_release, h_vorn) == 64);
static_assert(sizeof(struct vorn_status) == 16);
static_assert(offsetof(struct vorn_status, reserved) == 8);
static_assert(sizeof(struct vorn_merge) == 24);
static_assert(offsetof(struct vorn_merge, num_objs) == 8);
// Offset 12 suits only a type aligned to 4 bytes or less; an 8-byte aligned one would move to 16.
static_assert(offsetof(struct vorn_merge, new_h_vorn) == 12);
static_assert(offsetof(struct vorn_merge, reserved) == 20);
static_assert(sizeof(struct vorn_callback) == 40);
static_assert(offsetof(struct vorn_callback, cookie) == 8);
static_assert(offsetof(struct vorn_callback, timeout) == 24);
static_assert(offsetof(struct vorn_callback, reserved) == 32);
static_assert(sizeof(struct vorn_wait) == 16);
static_assert(offsetof(struct vorn_wait, timeout) == 8);
static_assert(sizeof(struct vorn_import_one) == 32);
static_assert(offsetof(struct vorn_import_one, new_h_vorn) == 8);
static_assert(offsetof(struct vorn_import_one, type) == 16);
static_assert(offsetof(struct vorn_import_one, id) == 24);
static_assert(sizeof(struct vorn_import_arr) == 16);
static_assert(offsetof(struct vorn_import_arr, num_objs) == 8);
static_assert(sizeof(struct vorn_import_entry) == 32);
static_assert(offsetof(struct vorn_import_entry, new_h_vorn) == 8);
static_assert(offsetof(struct vorn_import_entry, type) == 16);
static_assert(offsetof(struct vorn_import_entry, id) == 24);
static_assert(sizeof(struct vorn_get_fd) == 8);
// vorn_read refuses a buffer smaller than this with -EINVAL, so a larger record would turn away
// readers that pass 40 bytes.
static_assert(sizeof(struct vorn_record) == 40);
static_assert(offsetof(struct vorn_record, status) == 4);
static_assert(offsetof(struct vorn_record, cookie) == 8);
static_assert(offsetof(struct vorn_record, reserved) == 32);
/* One entry for every command number, none left to zero-filling. */
static_assert(sizeof((u32[])VORN_PAYLOAD_SIZES) == VORN_CMD_COUNT * sizeof(u32));
