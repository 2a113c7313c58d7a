// SPDX-License-Identifier: Apache-2.0
// Logging: the hot calls with every mask off, with the ERROR and WARN masks on (the happy path
// writes no such line, so this must cost what off costs), and with every mask on and the sink
// sent to /dev/null. All against the same raw client as the handle calls.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "handle_cases.h"
#include "platform_testing/controls.h"

namespace {

using vorn_bench::HandleCase;
using vorn_bench::Pair;
using vorn_bench::Side;
namespace pt = platform_testing;

// Points descriptor 2, where the platform's sink writes, at /dev/null while it lives.
class StderrToNull {
 public:
  StderrToNull() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~StderrToNull() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;

 private:
  int saved_;
};

// The masks a row runs with; restored to all off when it goes.
struct MaskCase {
  const char* label;
  void (*apply)();
  bool sinkToNull;
};

void AllOff() {
  pt::DisableAllLogs();
}
void ErrorsAndWarnings() {
  pt::DisableAllLogs();
  for (unsigned level : {pt::kLevelError, pt::kLevelWarn}) {
    pt::SetLogMask(level, pt::kGroupCore | pt::kGroupImpl);
  }
}
void AllOn() {
  pt::EnableAllLogs();
}

const MaskCase kMasks[] = {
    {"masks_off", AllOff, false},
    {"errors_on", ErrorsAndWarnings, false},
    {"all_on_devnull", AllOn, true},
};

void RunBaseline(benchmark::State& state, const HandleCase& call) {
  vorn_session* session = vorn_bench::SharedSession();
  const vorn_bench::SignalledObject object(session);
  const uint32_t handle = object.handle();
  if (handle == 0) vorn_bench::Fail(state, "no session or object");
  const int fd = vorn_bench::SharedDeviceFD();
  Pair pair(state, std::string("log/") + call.figure, Side::kBaseline);
  for (auto _ : state) {
    if (!call.baseline(fd, handle)) {
      vorn_bench::Fail(state, "raw command failed");
      break;
    }
  }
  pair.FinishTime();
}

void RunLibrary(benchmark::State& state, const HandleCase& call, const MaskCase& masks) {
  vorn_session* session = vorn_bench::SharedSession();
  const vorn_bench::SignalledObject object(session);
  const uint32_t handle = object.handle();
  if (handle == 0) vorn_bench::Fail(state, "no session or object");
  std::unique_ptr<StderrToNull> sink;
  if (masks.sinkToNull) sink = std::make_unique<StderrToNull>();
  masks.apply();
  Pair pair(state, std::string("log/") + call.figure, Side::kLibrary);
  for (auto _ : state) {
    if (!call.library(session, handle)) {
      vorn_bench::Fail(state, "library call failed");
      break;
    }
  }
  pair.FinishTime();
  pt::DisableAllLogs();
}

bool RegisterAll() {
  for (const HandleCase* c : {&vorn_bench::kGetStatus, &vorn_bench::kCreateSignalRelease}) {
    const HandleCase& call = *c;
    const std::string figure = std::string("log/") + call.figure;
    vorn_bench::Register(figure + "/baseline",
                         [&call](benchmark::State& state) { RunBaseline(state, call); });
    for (const MaskCase& masks : kMasks) {
      vorn_bench::Register(figure + "/" + masks.label, [&call, &masks](benchmark::State& state) {
        RunLibrary(state, call, masks);
      });
    }
  }
  return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
