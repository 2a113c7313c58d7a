// SPDX-License-Identifier: Apache-2.0
// The vorn device protocol as the library lays it out: the ioctl envelope and every payload
// record. The request and command numbers are the driver's own; each record is pinned,
// field by field, to the driver's definition.
#pragma once

#include <linux/vorn.h>

#include <cstddef>
#include <cstdint>

#define VORN_SAME_SIZE(ours, theirs) \
  static_assert(sizeof(ours) == sizeof(struct theirs), #ours " size")
#define VORN_SAME_FIELD(ours, field, theirs, theirField)                        \
  static_assert(offsetof(ours, field) == offsetof(struct theirs, theirField) && \
                    sizeof(ours::field) == sizeof(theirs::theirField),          \
                #ours "." #field)

struct ioctl_arg {
  uint32_t cmd;
  uint32_t size;   // payload bytes
  int32_t result;  // written by the driver; read only by the wait command
  uint32_t reserved;
  uint64_t payload;  // user address of the payload
};
VORN_SAME_SIZE(ioctl_arg, vorn_envelope);
VORN_SAME_FIELD(ioctl_arg, cmd, vorn_envelope, cmd);
VORN_SAME_FIELD(ioctl_arg, size, vorn_envelope, size);
VORN_SAME_FIELD(ioctl_arg, result, vorn_envelope, result);
VORN_SAME_FIELD(ioctl_arg, reserved, vorn_envelope, reserved);
VORN_SAME_FIELD(ioctl_arg, payload, vorn_envelope, payload);

constexpr unsigned kVornNameSize = VORN_NAME_SIZE;

struct VornClientInitPayload {
  char name[kVornNameSize];
  uint32_t id;
  uint32_t flags;
  uint32_t reserved;
};
VORN_SAME_SIZE(VornClientInitPayload, vorn_client_init);
VORN_SAME_FIELD(VornClientInitPayload, name, vorn_client_init, name);
VORN_SAME_FIELD(VornClientInitPayload, id, vorn_client_init, id);
VORN_SAME_FIELD(VornClientInitPayload, flags, vorn_client_init, flags);
VORN_SAME_FIELD(VornClientInitPayload, reserved, vorn_client_init, reserved);

struct VornCreatePayload {
  char name[kVornNameSize];
  uint32_t h_vorn;
  uint32_t flags;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
  uint32_t reserved;
};
VORN_SAME_SIZE(VornCreatePayload, vorn_create);
VORN_SAME_FIELD(VornCreatePayload, name, vorn_create, name);
VORN_SAME_FIELD(VornCreatePayload, h_vorn, vorn_create, h_vorn);
VORN_SAME_FIELD(VornCreatePayload, flags, vorn_create, flags);
VORN_SAME_FIELD(VornCreatePayload, type, vorn_create, type);
VORN_SAME_FIELD(VornCreatePayload, aux, vorn_create, aux);
VORN_SAME_FIELD(VornCreatePayload, id, vorn_create, id);
VORN_SAME_FIELD(VornCreatePayload, reserved, vorn_create, reserved);

struct VornReleasePayload {
  uint8_t reserved[kVornNameSize];  // where the create payload keeps the name
  uint32_t h_vorn;
};
VORN_SAME_SIZE(VornReleasePayload, vorn_release);
VORN_SAME_FIELD(VornReleasePayload, reserved, vorn_release, reserved);
VORN_SAME_FIELD(VornReleasePayload, h_vorn, vorn_release, h_vorn);

struct VornSignalPayload {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
VORN_SAME_SIZE(VornSignalPayload, vorn_status);
VORN_SAME_FIELD(VornSignalPayload, h_vorn, vorn_status, h_vorn);
VORN_SAME_FIELD(VornSignalPayload, status, vorn_status, status);
VORN_SAME_FIELD(VornSignalPayload, reserved, vorn_status, reserved);

struct VornMergePayload {
  uint64_t objs;  // user address of num_objs 32-bit handles
  uint32_t num_objs;
  uint32_t new_h_vorn;
  uint32_t flags;
  uint32_t reserved;
};
VORN_SAME_SIZE(VornMergePayload, vorn_merge);
VORN_SAME_FIELD(VornMergePayload, objs, vorn_merge, objs);
VORN_SAME_FIELD(VornMergePayload, num_objs, vorn_merge, num_objs);
VORN_SAME_FIELD(VornMergePayload, new_h_vorn, vorn_merge, new_h_vorn);
VORN_SAME_FIELD(VornMergePayload, flags, vorn_merge, flags);
VORN_SAME_FIELD(VornMergePayload, reserved, vorn_merge, reserved);

struct VornWaitPayload {
  uint32_t h_vorn;
  uint32_t reserved;
  uint64_t timeout;
};
VORN_SAME_SIZE(VornWaitPayload, vorn_wait);
VORN_SAME_FIELD(VornWaitPayload, h_vorn, vorn_wait, h_vorn);
VORN_SAME_FIELD(VornWaitPayload, reserved, vorn_wait, reserved);
VORN_SAME_FIELD(VornWaitPayload, timeout, vorn_wait, timeout);

struct VornGetStatusPayload {
  uint32_t h_vorn;
  uint32_t status;
  uint64_t reserved;
};
VORN_SAME_SIZE(VornGetStatusPayload, vorn_status);
VORN_SAME_FIELD(VornGetStatusPayload, h_vorn, vorn_status, h_vorn);
VORN_SAME_FIELD(VornGetStatusPayload, status, vorn_status, status);
VORN_SAME_FIELD(VornGetStatusPayload, reserved, vorn_status, reserved);

struct VornGetFdPayload {
  uint32_t h_vorn;
  int32_t fd;
};
VORN_SAME_SIZE(VornGetFdPayload, vorn_get_fd);
VORN_SAME_FIELD(VornGetFdPayload, h_vorn, vorn_get_fd, h_vorn);
VORN_SAME_FIELD(VornGetFdPayload, fd, vorn_get_fd, fd);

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
VORN_SAME_SIZE(VornCallbackPayload, vorn_callback);
VORN_SAME_FIELD(VornCallbackPayload, h_vorn, vorn_callback, h_vorn);
VORN_SAME_FIELD(VornCallbackPayload, padding, vorn_callback, pad);
VORN_SAME_FIELD(VornCallbackPayload, cookie, vorn_callback, cookie);
VORN_SAME_FIELD(VornCallbackPayload, userdata, vorn_callback, userdata);
VORN_SAME_FIELD(VornCallbackPayload, timeout, vorn_callback, timeout);
VORN_SAME_FIELD(VornCallbackPayload, reserved, vorn_callback, reserved);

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
VORN_SAME_SIZE(VornImportIndvPayload, vorn_import_one);
VORN_SAME_FIELD(VornImportIndvPayload, h_vorn, vorn_import_one, h_vorn);
VORN_SAME_FIELD(VornImportIndvPayload, flags, vorn_import_one, flags);
VORN_SAME_FIELD(VornImportIndvPayload, new_h_vorn, vorn_import_one, new_h_vorn);
VORN_SAME_FIELD(VornImportIndvPayload, reserved0, vorn_import_one, reserved0);
VORN_SAME_FIELD(VornImportIndvPayload, type, vorn_import_one, type);
VORN_SAME_FIELD(VornImportIndvPayload, aux, vorn_import_one, aux);
VORN_SAME_FIELD(VornImportIndvPayload, id, vorn_import_one, id);
VORN_SAME_FIELD(VornImportIndvPayload, reserved1, vorn_import_one, reserved1);

struct VornImportArrHeader {
  uint64_t list;  // user address of num_objs entries
  uint32_t num_objs;
  uint32_t reserved;
};
VORN_SAME_SIZE(VornImportArrHeader, vorn_import_arr);
VORN_SAME_FIELD(VornImportArrHeader, list, vorn_import_arr, list);
VORN_SAME_FIELD(VornImportArrHeader, num_objs, vorn_import_arr, num_objs);
VORN_SAME_FIELD(VornImportArrHeader, reserved, vorn_import_arr, reserved);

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
VORN_SAME_SIZE(VornImportArrEntry, vorn_import_entry);
VORN_SAME_FIELD(VornImportArrEntry, h_vorn, vorn_import_entry, h_vorn);
VORN_SAME_FIELD(VornImportArrEntry, flags, vorn_import_entry, flags);
VORN_SAME_FIELD(VornImportArrEntry, new_h_vorn, vorn_import_entry, new_h_vorn);
VORN_SAME_FIELD(VornImportArrEntry, reserved0, vorn_import_entry, reserved0);
VORN_SAME_FIELD(VornImportArrEntry, type, vorn_import_entry, type);
VORN_SAME_FIELD(VornImportArrEntry, reserved1, vorn_import_entry, reserved1);
VORN_SAME_FIELD(VornImportArrEntry, id, vorn_import_entry, id);
VORN_SAME_FIELD(VornImportArrEntry, reserved2, vorn_import_entry, reserved2);
