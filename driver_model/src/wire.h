// SPDX-License-Identifier: Apache-2.0
// The device protocol as the kernel module defines it, under the names the model uses; the
// command numbers are the header's own.
#pragma once

#include <linux/vorn.h>

#include <cstdint>

namespace vorn_model::wire {

constexpr unsigned long kPrivateIoctl = VORN_PRIVATE_IOCTL;

constexpr uint32_t kCmdCount = VORN_CMD_COUNT;

constexpr int32_t kTimedOut = VORN_STATUS_TIMED_OUT;

using Envelope = struct vorn_envelope;
using ClientInit = struct vorn_client_init;
using Create = struct vorn_create;
using Release = struct vorn_release;
using Signal = struct vorn_status;
using GetStatus = struct vorn_status;
using Merge = struct vorn_merge;
using Callback = struct vorn_callback;
using Wait = struct vorn_wait;
using ImportOne = struct vorn_import_one;
using ImportArray = struct vorn_import_arr;
using ImportEntry = struct vorn_import_entry;
using GetFd = struct vorn_get_fd;
using CompletionRecord = struct vorn_record;

// Payload size of each command; 0 marks a number that is not a command.
constexpr uint32_t kPayloadSize[kCmdCount] = VORN_PAYLOAD_SIZES;

constexpr uint32_t kMaxArray = VORN_MAX_ARRAY;

}  // namespace vorn_model::wire
