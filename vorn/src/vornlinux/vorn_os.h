// SPDX-License-Identifier: Apache-2.0
// VornOS: a session's channel to the vorn driver.
//
// Owns the device descriptor and the two ends of the wake-up pipe. Its fields change only in
// InitializeOSImpl and DestroyOSImpl, which run while no other thread uses the object. During
// the session any number of threads may send commands at once (each call has its own payload
// and envelope; no lock is taken); the poll thread alone calls AsyncPoll and reads the device
// and the pipe's read end.
#pragma once

#include <cstdint>

#include "system/os.h"
#include "vorn.h"
#include "vornlinux/vorn_ioctl.h"

// What the core hands every command and reads back from it. Memory only, zero-filled by the
// caller before use.
struct main_info {
  char name[kVornNameSize];
  uint32_t h_vorn;
  uint32_t new_h_vorn;
  uint32_t flags;
  uint32_t num_objs;
  uint64_t timeout;
  int32_t fd;
  void* objs;
  uint32_t type;
  uint32_t aux;
  uint32_t id;
};

// A main_info as every operation starts it: zero-filled whole, with System::OS::Memset.
struct ZeroedInfo : main_info {
  ZeroedInfo() { System::OS::Memset(static_cast<main_info*>(this), 0, sizeof(main_info)); }
};

// Which results of a command count as its failure.
enum class FailsOn { kNegative, kNonzero };

enum PollResult {
  PollDeviceEvent = 1,
  PollError = 3,
  PollPipeCommand = 4,
  PollNoEvent = 6,
};

enum PollSource {
  PollSourcePipe = 4,
  PollSourceDevice = 5,
};

class __attribute__((visibility("default"))) VornOS {
 public:
  int deviceFD;
  int pipeFD[2];
  char deviceName[kVornNameSize];

  // Channel (vorn_os_channel.cpp).
  static VornOS* Create();
  int InitializeOSImpl();
  int DestroyOSImpl();
  int AsyncPoll();
  long AsyncPollRead(void* buf, unsigned long len, int selector);
  int UninitializeOSImpl(void* cmd, unsigned long len);
  int GetReadFDFromPipe();
  int GetWriteFDFromPipe();
  int InitializeVornOSImpl(main_info* info);
  void GetDeviceName(char* buf, unsigned long len);

  // Handle commands (vorn_os_handle_commands.cpp).
  int CreateVornOSImpl(main_info* info);
  int GetVornStatusOSImpl(main_info* info);
  int ReleaseVornOSImpl(main_info* info);
  int SignalOSImpl(main_info* info);
  int MergeOSImpl(main_info* info);
  int WaitOSImpl(main_info* info);
  int GetFDOSImpl(main_info* info);

  // Callback commands (vorn_os_callback_commands.cpp).
  int RegisterCallbackOSImpl(unsigned int h_vorn, void* userdata, unsigned long timeout,
                             void* cookie);
  int DeregisterCallbackOSImpl(unsigned int h_vorn, void* cookie);

  // Import commands (vorn_os_import_commands.cpp).
  int ImportIndvOSImpl(main_info* info);
  int ImportArrOSImpl(main_info* header, main_info* elements);

  // Whether the last AsyncPoll found the pipe readable, whatever it returned: the poll thread
  // reads a command after the drain, so that completions never hold the exit command off.
  __attribute__((visibility("hidden"))) bool PipeWasReady() const { return pipeReady; }

 private:
  bool pipeReady = false;  // written and read by the poll thread alone

  // Opens the wake-up pipe and the device node, all above stdio; false after logging.
  __attribute__((visibility("hidden"))) bool OpenDescriptors();
  // The one place a command reaches the driver: fills a zeroed envelope for cmd, size and
  // payload, issues VORN_PRIVATE_IOCTL on deviceFD and returns the ioctl's result. When
  // resultWord is not null it receives the envelope's result word. Inline (vorn_payload.h):
  // it is on every command's path.
  inline int SendCommand(uint32_t cmd, uint32_t size, void* payload, int32_t* resultWord);
  // The steps every command with a heap payload shares, logged under `op` as the command's own
  // lines: a zero-filled payload (-1 after ERROR "Invalid arguments.." when none), `fill` sets
  // its inputs, the ioctl, ERROR `failure` with the result when it fails as `failsOn` says
  // (no line for a null `failure`), then `copyBack(payload, result)` whatever the result was.
  template <typename Payload, typename Fill, typename CopyBack>
  int SendPayload(const char* op, uint32_t cmd, Fill fill, CopyBack copyBack, FailsOn failsOn,
                  const char* failure, int32_t* resultWord = nullptr);
};
