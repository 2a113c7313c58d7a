// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the completion path of one session. The input is a program of steps: arm and
// cancel waits, signal objects, queue completion records (with cookies that name a slot, miss
// the table or point into a slot; whole or read short), write commands into the wake-up pipe
// (an early exit command stops the poll thread before the close), script the driver's answer
// to the next command, refuse the next job post or make polls fail. Every wait ends in at most
// one callback, and the session closes with 0 and leaves nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_testing/controls.h"
#include "vorn.h"
#include "vorn_model/controls.h"
#include "vornimpl/vorn_impl.h"

namespace {

constexpr int kObjects = 4;
constexpr int kWaits = 32;
constexpr int kMaxSteps = 64;

// One wait's callbacks; more than one is a fault.
struct Wait {
  std::atomic<int> ends{0};
  vorn_callback_params params{};
  bool armed = false;
};

void OnEnd(uint32_t, int32_t, void* data) {
  if (++static_cast<Wait*>(data)->ends > 1) {
    std::fprintf(stderr, "a wait ended twice\n");
    std::abort();
  }
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A command for the wake-up pipe, the exit command among them. It fills the poll thread's
// 32-byte command buffer, as the exit command's own write must start a read of its own: text
// that a read took together with the exit command would hide it, and the close would hang.
std::vector<char> PipeText(FuzzedDataProvider* in) {
  std::vector<char> text = in->ConsumeBytes<char>(in->ConsumeIntegralInRange<size_t>(1, 32));
  text.resize(32, '\0');
  return text;
}

uint64_t Cookie(FuzzedDataProvider* in, VornImplCtrl* ctrl) {
  const auto slot = reinterpret_cast<uintptr_t>(&ctrl->cbTable[in->ConsumeIntegral<uint8_t>()]);
  switch (in->ConsumeIntegralInRange(0, 3)) {
    case 0:
      return slot;
    case 1:
      return slot + in->ConsumeIntegralInRange(1, 15);  // inside a slot
    case 2:
      return slot + sizeof(ctrl->cbTable);  // past the table
    default:
      return in->ConsumeIntegral<uint64_t>();
  }
}

void Step(FuzzedDataProvider* in, vorn_session* session, const uint32_t* objects, Wait* waits) {
  VornImplCtrl* ctrl = session->impl;
  const int device = ctrl->pOS->deviceFD;
  Wait& wait = waits[in->ConsumeIntegralInRange(0, kWaits - 1)];
  const uint32_t object = objects[in->ConsumeIntegralInRange(0, kObjects - 1)];
  switch (in->ConsumeIntegralInRange(0, 8)) {
    case 0:
      if (wait.armed || wait.ends != 0) break;
      wait.params = {object, OnEnd, &wait, OnEnd, in->ConsumeIntegralInRange<uint64_t>(0, 3)};
      wait.armed = vorn_async_wait(session, &wait.params) == 0;
      break;
    case 1:
      if (wait.armed) vorn_cancel_async_wait(session, &wait.params);
      break;
    case 2:
      vorn_signal(session, object, static_cast<vorn_signal_status>(in->ConsumeIntegral<int32_t>()));
      break;
    case 3:
      vorn_model::InjectCompletion(device, in->ConsumeIntegral<uint32_t>(), Cookie(in, ctrl));
      break;
    case 4:
      vorn_model::InjectShortRead(device, in->ConsumeIntegralInRange<size_t>(1, 39));
      vorn_model::InjectCompletion(device, in->ConsumeIntegral<uint32_t>(), Cookie(in, ctrl));
      break;
    case 5: {
      const std::vector<char> text = PipeText(in);
      Check(write(ctrl->pOS->pipeFD[1], text.data(), text.size()) ==
                static_cast<ssize_t>(text.size()),
            "pipe write failed");
      break;
    }
    case 6: {
      vorn_model::Script script;
      script.ret = in->ConsumeBool() ? -1 : in->ConsumeIntegral<int8_t>();
      script.err = in->ConsumeIntegralInRange(0, 40);
      script.perform = in->ConsumeBool();
      const uint32_t commands[] = {2, 4, 5};  // signal, register, deregister
      vorn_model::ScriptNext(commands[in->ConsumeIntegralInRange(0, 2)], script);
      break;
    }
    case 7:
      platform_testing::FailPostJob(in->ConsumeIntegralInRange(1, 3), -5);
      break;
    default:
      vorn_model::SetPollFault(static_cast<vorn_model::PollFault>(in->ConsumeIntegralInRange(1, 4)),
                               in->ConsumeIntegralInRange(1, 3));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform_testing::DisableAllLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  platform_testing::ResetAll();
  platform_testing::DisableAllLogs();
  vorn_model::Reset();
  const int descriptors = platform_testing::ProcessDescriptorCount();
  vorn_initialization_params params{"fuzz", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  Check(session != nullptr, "vorn_initialize failed");
  uint32_t objects[kObjects] = {};
  for (uint32_t& object : objects) {
    vorn_create_params create{"fuzz", &object, 0, 0};
    Check(vorn_create(session, &create) == 0, "vorn_create failed");
  }
  std::vector<Wait> waits(kWaits);
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    Step(&in, session, objects, waits.data());
  }
  // Scripts and faults still armed must not reach the close.
  vorn_model::Reset();
  platform_testing::ResetAll();
  platform_testing::DisableAllLogs();
  for (uint32_t object : objects) vorn_release(session, object);
  Check(vorn_uninitialize(session) == 0, "vorn_uninitialize failed");
  Check(platform_testing::ProcessDescriptorCount() == descriptors, "descriptor left open");
  return 0;
}
