/* SPDX-License-Identifier: GPL-2.0-only WITH Linux-syscall-note */
/*
 * The vorn device protocol: one ioctl whose argument is an envelope naming a command and its
 * payload, and the 40-byte completion records that read() returns. Native byte order.
 */
#ifndef _UAPI_LINUX_VORN_H
#define _UAPI_LINUX_VORN_H

#include <linux/ioctl.h>
#include <linux/types.h>

/**
 * struct vorn_envelope - the argument of every vorn ioctl
 * @cmd: one of &enum vorn_cmd
 * @size: bytes at @payload: the command's entry in %VORN_PAYLOAD_SIZES
 * @result: written by the driver; only the wait command sets it
 * @reserved: must be zero
 * @payload: user address of the command's payload
 */
struct vorn_envelope {
	__u32 cmd;
	__u32 size;
	__s32 result;
	__u32 reserved;
	__u64 payload;
};

#define VORN_PRIVATE_IOCTL _IOWR('s', 0x82, struct vorn_envelope)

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

#define VORN_NAME_SIZE 64

/**
 * struct vorn_client_init - names the client; the first command of every open file
 * @name: NUL-padded client name
 * @id: kept, not interpreted
 * @flags: kept, not interpreted
 * @reserved: must be zero
 */
struct vorn_client_init {
	char name[VORN_NAME_SIZE];
	__u32 id;
	__u32 flags;
	__u32 reserved;
};

/**
 * struct vorn_create - makes an unsignalled object
 * @name: NUL-padded object name
 * @h_vorn: written by the driver: the new handle
 * @flags: kept, not interpreted
 * @type: kept, not interpreted
 * @aux: left as sent
 * @id: kept, not interpreted
 * @reserved: must be zero
 */
struct vorn_create {
	char name[VORN_NAME_SIZE];
	__u32 h_vorn;
	__u32 flags;
	__u32 type;
	__u32 aux;
	__u32 id;
	__u32 reserved;
};

/**
 * struct vorn_release - drops a handle of the calling client
 * @reserved: where create keeps the name; must be zero
 * @h_vorn: the handle
 */
struct vorn_release {
	__u8 reserved[VORN_NAME_SIZE];
	__u32 h_vorn;
};

/**
 * struct vorn_status - signal (status in) and get-status (status out)
 * @h_vorn: the handle
 * @status: the status to signal with (never 0), or the status read (0: unsignalled)
 * @reserved: must be zero
 */
struct vorn_status {
	__u32 h_vorn;
	__u32 status;
	__u64 reserved;
};

/**
 * struct vorn_merge - makes an object signalled when all members are
 * @objs: user address of @num_objs __u32 handles
 * @num_objs: members, 1 to %VORN_MAX_ARRAY
 * @new_h_vorn: written by the driver: the merged object's handle
 * @flags: kept, not interpreted
 * @reserved: must be zero
 */
struct vorn_merge {
	__u64 objs;
	__u32 num_objs;
	__u32 new_h_vorn;
	__u32 flags;
	__u32 reserved;
};

/**
 * struct vorn_callback - register and deregister a completion record
 * @h_vorn: the handle waited on
 * @pad: must be zero
 * @cookie: names the registration within its client
 * @userdata: returned in the record
 * @timeout: milliseconds; 0 or from 2^43 on, none
 * @reserved: must be zero
 */
struct vorn_callback {
	__u32 h_vorn;
	__u32 pad;
	__u64 cookie;
	__u64 userdata;
	__u64 timeout;
	__u64 reserved;
};

/**
 * struct vorn_wait - blocks until the object is signalled or the time-out passes
 * @h_vorn: the handle
 * @reserved: must be zero
 * @timeout: milliseconds; 0 does not block, from 2^43 on none
 */
struct vorn_wait {
	__u32 h_vorn;
	__u32 reserved;
	__u64 timeout;
};

/**
 * struct vorn_import_one - gives the calling client a handle of any client's object
 * @h_vorn: a live handle of any client
 * @flags: not consulted
 * @new_h_vorn: written by the driver: the caller's new handle
 * @reserved0: must be zero
 * @type: 0, 4 or 8
 * @aux: not consulted
 * @id: not consulted
 * @reserved1: must be zero
 */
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

/**
 * struct vorn_import_arr - imports a list of handles, all or none
 * @list: user address of @num_objs &struct vorn_import_entry
 * @num_objs: entries, 1 to %VORN_MAX_ARRAY
 * @reserved: must be zero
 */
struct vorn_import_arr {
	__u64 list;
	__u32 num_objs;
	__u32 reserved;
};

/**
 * struct vorn_import_entry - one entry of an array import
 * @h_vorn: a live handle of any client
 * @flags: not consulted
 * @new_h_vorn: written by the driver: the caller's new handle
 * @reserved0: must be zero
 * @type: 0, 4 or 8
 * @reserved1: where the single import carries aux; must be zero
 * @id: not consulted
 * @reserved2: must be zero
 */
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

/**
 * struct vorn_get_fd - makes a descriptor that polls readable once the object is signalled
 * @h_vorn: the handle
 * @fd: written by the driver: the new descriptor, close-on-exec
 */
struct vorn_get_fd {
	__u32 h_vorn;
	__s32 fd;
};

/**
 * struct vorn_record - what read() returns for a completed registration
 * @h_vorn: the registration's handle
 * @status: the object's status, or %VORN_STATUS_TIMED_OUT
 * @cookie: the registration's cookie
 * @userdata: the registration's userdata
 * @timeout: the registration's time-out
 * @reserved: zero
 */
struct vorn_record {
	__u32 h_vorn;
	__s32 status;
	__u64 cookie;
	__u64 userdata;
	__u64 timeout;
	__u64 reserved;
};

#define VORN_STATUS_TIMED_OUT (-110)
#define VORN_STATUS_SUCCESS 2
/* Longest handle list of a merge or an array import. */
#define VORN_MAX_ARRAY 65536

/* Payload size of each command by number, 0 where no command has the number. */
#define VORN_PAYLOAD_SIZES {						\
	sizeof(struct vorn_create),	/* VORN_CMD_CREATE */		\
	sizeof(struct vorn_release),	/* VORN_CMD_RELEASE */		\
	sizeof(struct vorn_status),	/* VORN_CMD_SIGNAL */		\
	sizeof(struct vorn_merge),	/* VORN_CMD_MERGE */		\
	sizeof(struct vorn_callback),	/* VORN_CMD_REGISTER_CB */	\
	sizeof(struct vorn_callback),	/* VORN_CMD_DEREGISTER_CB */	\
	sizeof(struct vorn_wait),	/* VORN_CMD_WAIT */		\
	0,								\
	0,								\
	sizeof(struct vorn_status),	/* VORN_CMD_GET_STATUS */	\
	sizeof(struct vorn_import_one),	/* VORN_CMD_IMPORT_INDV */	\
	0,								\
	sizeof(struct vorn_import_arr), /* VORN_CMD_IMPORT_ARR */	\
	sizeof(struct vorn_get_fd),	/* VORN_CMD_GET_FD */		\
	sizeof(struct vorn_client_init), /* VORN_CMD_CLIENT_INIT */	\
}

#endif /* _UAPI_LINUX_VORN_H */
