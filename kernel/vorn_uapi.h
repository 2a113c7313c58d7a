/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The vorn device protocol: one ioctl whose argument is an envelope naming a command and its
 * payload, and the 40-byte completion records that read() returns. Native byte order.
 */
#ifndef VORN_UAPI_H
#define VORN_UAPI_H

#include <linux/build_bug.h>
#include <linux/ioctl.h>
#include <linux/stddef.h>
#include <linux/types.h>

/* Fixes the byte layouts that cross the kernel boundary, so a changed member breaks the interface
   for programs already built. Fields are fixed-width integers and the gaps between them are
   spelled out as members, which keeps the layout from depending on the compiler's padding. The
   envelope carries the command number, the payload's size and a result; the payload itself is one
   of the structures below. The static_asserts at the end stop the build when a checked size or
   offset moves. */
struct vorn_envelope {
	__u32 cmd;
	__u32 size;
	__s32 result;
	__u32 reserved;
	__u64 payload;
};

/* _IOWR folds the size of its argument type into the number, so growing the envelope would also
   change the ioctl number. */
#define VORN_PRIVATE_IOCTL _IOWR('s', 0x82, struct vorn_envelope)

/* The values are sparse: 7, 8 and 11 name no command. VORN_CMD_COUNT is one past the highest
   value, so a test against it alone still lets those three through. */
enum vorn_cmd {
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
	VORN_CMD_COUNT = 15,
};

struct vorn_client_init {
	char name[64];
	__u32 id;
	__u32 flags;
	__u32 reserved;
};

struct vorn_create {
	char name[64];
	__u32 h_vorn;
	__u32 flags;
	__u32 type;
	__u32 aux;
	__u32 id;
	__u32 reserved;
};

/* The handle sits behind 64 reserved bytes, at offset 64. With no 8-byte member the size stays 68
   instead of being rounded up to 72. */
struct vorn_release {
	__u8 reserved[64];
	__u32 h_vorn;
};

/* Signal and get-status share this layout. */
struct vorn_status {
	__u32 h_vorn;
	__u32 status;
	__u64 reserved;
};

struct vorn_merge {
	__u64 objs;
	__u32 num_objs;
	__u32 new_h_vorn;
	__u32 flags;
	__u32 reserved;
};

/* Register and deregister share this layout. */
struct vorn_callback {
	__u32 h_vorn;
	/* Keeps cookie at offset 8 whether the ABI aligns 64-bit integers to 4 or 8 bytes. */
	__u32 pad;
	__u64 cookie;
	__u64 userdata;
	__u64 timeout;
	__u64 reserved;
};

struct vorn_wait {
	__u32 h_vorn;
	__u32 reserved;
	__u64 timeout;
};

struct vorn_import_one {
	__u32 h_vorn;
	__u32 flags;
	__u32 new_h_vorn;
	__u32 reserved0;
	__u32 type;
	__u32 aux;
	__u32 id;
	__u32 reserved1;
};

struct vorn_import_array {
	__u64 list;
	__u32 num_objs;
	__u32 reserved;
};

/* Matches vorn_import_one in size and offsets, except that bytes 20 to 23 are reserved here and
   hold aux there. */
struct vorn_import_entry {
	__u32 h_vorn;
	__u32 flags;
	__u32 new_h_vorn;
	__u32 reserved0;
	__u32 type;
	__u32 reserved1;
	__u32 id;
	__u32 reserved2;
};

struct vorn_get_fd {
	__u32 h_vorn;
	__s32 fd;
};

/* The registration repeated, with the completion status in the padding's place. */
struct vorn_record {
	__u32 h_vorn;
	__s32 status;
	__u64 cookie;
	__u64 userdata;
	__u64 timeout;
	__u64 reserved;
};

#define VORN_STATUS_TIMED_OUT (-110)
/* Success is a positive value, so a test for zero does not recognise it. */
#define VORN_STATUS_SUCCESS 2
/* Longest handle list of a merge or an array import. */
#define VORN_MAX_ARRAY 65536

/* Read and write give 0xC0000000, the size 24 adds 0x180000, 's' adds 0x7300 and the command
   number adds 0x82. */
static_assert(VORN_PRIVATE_IOCTL == 0xC0187382u);
static_assert(sizeof(struct vorn_envelope) == 24);
static_assert(offsetof(struct vorn_envelope, result) == 8);
static_assert(offsetof(struct vorn_envelope, reserved) == 12);
static_assert(offsetof(struct vorn_envelope, payload) == 16);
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
static_assert(offsetof(struct vorn_merge, new_h_vorn) == 12);
static_assert(offsetof(struct vorn_merge, reserved) == 20);
static_assert(sizeof(struct vorn_callback) == 40);
static_assert(offsetof(struct vorn_callback, cookie) == 8);
static_assert(offsetof(struct vorn_callback, timeout) == 24);
static_assert(offsetof(struct vorn_callback, reserved) == 32);
static_assert(sizeof(struct vorn_wait) == 16);
static_assert(offsetof(struct vorn_wait, timeout) == 8);
static_assert(sizeof(struct vorn_import_one) == 32);
/* Offsets are checked besides the size because swapping two 32-bit members would leave the size at
   32. */
static_assert(offsetof(struct vorn_import_one, new_h_vorn) == 8);
static_assert(offsetof(struct vorn_import_one, type) == 16);
static_assert(offsetof(struct vorn_import_one, id) == 24);
static_assert(sizeof(struct vorn_import_array) == 16);
static_assert(offsetof(struct vorn_import_array, num_objs) == 8);
static_assert(sizeof(struct vorn_import_entry) == 32);
static_assert(offsetof(struct vorn_import_entry, new_h_vorn) == 8);
static_assert(offsetof(struct vorn_import_entry, type) == 16);
static_assert(offsetof(struct vorn_import_entry, id) == 24);
static_assert(sizeof(struct vorn_get_fd) == 8);
static_assert(sizeof(struct vorn_record) == 40);
static_assert(offsetof(struct vorn_record, status) == 4);
static_assert(offsetof(struct vorn_record, cookie) == 8);
static_assert(offsetof(struct vorn_record, reserved) == 32);

#endif /* VORN_UAPI_H */
