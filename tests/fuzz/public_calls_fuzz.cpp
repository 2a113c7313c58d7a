// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the parameter records of every public call. The input picks calls and fills
// their records: names of any bytes and length, flags, statuses and time-outs of any value,
// handles that are live, released, another session's or made up, null and non-null pointers,
// arrays of the length they claim. Every call returns a documented result; the session closes
// with 0 and leaves no descriptor open.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform_testing/controls.h"
#include "vorn.h"

namespace {

// Turns one fuzzer input into at most 48 calls on a session that is opened and closed within that
// input. Call draws a number to choose the operation and further values for its arguments, while
// Handles carries the results of earlier calls into later ones, so that chains such as create,
// merge and release can arise. A broken expectation aborts the process, which the fuzzer reports
// as a crash together with the input.
constexpr int kMaxCalls = 48;
constexpr int kMaxArray = 8;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Static storage keeps the data pointer given to a wait valid after Call has returned.
std::atomic<int> g_callbacks{0};
void OnEnd(uint32_t, int32_t, void*) {
  ++g_callbacks;
}

// Handles the calls work on: live ones of this session and of another, and made-up numbers.
class Handles {
 public:
  // The empty test comes first because size() - 1 would wrap around on an empty list. Handles are
  // not removed on release, so a later pick can return a stale one.
  uint32_t Pick(FuzzedDataProvider* in) const {
    if (known_.empty() || in->ConsumeBool()) return in->ConsumeIntegral<uint32_t>();
    return known_[in->ConsumeIntegralInRange<size_t>(0, known_.size() - 1)];
  }
  // Zero means that nothing was written, as when a call succeeds although its output pointer was
  // null.
  void Add(uint32_t h) {
    if (h != 0) known_.push_back(h);
  }

 private:
  std::vector<uint32_t> known_;
};

// A pointer the call may write through, or null.
template <typename T>
T* MaybeNull(FuzzedDataProvider* in, T* p) {
  // One value in eight gives null. Once the input has run out the provider returns the lower
  // bound, 0, so the remaining pointers of that call are null too.
  return in->ConsumeIntegralInRange(0, 7) == 0 ? nullptr : p;
}

void Call(FuzzedDataProvider* in, vorn_session* session, Handles* handles) {
  uint32_t out = 0;
  switch (in->ConsumeIntegralInRange(0, 11)) {
    case 0: {
      const std::string name = in->ConsumeRandomLengthString(100);
      // Braced initialisers are evaluated left to right, so the same input always fills the record
      // the same way. The name is a local that outlives the call.
      vorn_create_params params{in->ConsumeBool() ? nullptr : name.c_str(), MaybeNull(in, &out),
                                in->ConsumeIntegral<uint64_t>(), in->ConsumeIntegral<uint32_t>()};
      const int ret = vorn_create(session, &params);
      Check(ret == 0 || ret == -1, "vorn_create: undocumented result");
      if (ret == 0) handles->Add(out);
      break;
    }
    case 1:
      vorn_get_status(session, handles->Pick(in));
      break;
    case 2:
      Check(vorn_release(session, handles->Pick(in)) <= 0, "vorn_release: positive result");
      break;
    case 3:
      vorn_signal(session, handles->Pick(in),
                  static_cast<vorn_signal_status>(in->ConsumeIntegral<int32_t>()));
      break;
    case 4:
      // The small range keeps a wait on an object that nobody signals from stalling the run.
      vorn_wait(session, handles->Pick(in), in->ConsumeIntegralInRange<unsigned long>(0, 2));
      break;
    case 5: {
      std::vector<uint32_t> list(in->ConsumeIntegralInRange(0, kMaxArray));
      for (uint32_t& h : list) h = handles->Pick(in);
      vorn_merge_params params{MaybeNull(in, list.data()), in->ConsumeIntegral<uint32_t>(),
                               static_cast<uint32_t>(list.size()), MaybeNull(in, &out)};
      // A non-null list keeps its true length, so the call has no reason to read past it. Only a
      // null list gets a count that need not match, from 0 to 3.
      if (params.h_vorns == nullptr) params.num_objs = in->ConsumeIntegralInRange(0, 3);
      if (vorn_merge(session, &params) == 0) handles->Add(out);
      break;
    }
    case 6: {
      const int fd = vorn_get_fd(session, handles->Pick(in));
      // The caller owns the returned descriptor; left open, it would fail the count check at the
      // end of the input.
      if (fd >= 0) close(fd);
      break;
    }
    case 7:
    // Two of the twelve values lead here, so waits and cancels come up more often. The record is a
    // local that ends with this case, and a cancel gets a newly filled one, never the record that
    // armed a wait.
    case 8: {
      vorn_callback_params params{handles->Pick(in), in->ConsumeBool() ? OnEnd : nullptr,
                                  in->ConsumeBool() ? &g_callbacks : nullptr,
                                  in->ConsumeBool() ? OnEnd : nullptr,
                                  in->ConsumeIntegralInRange<uint64_t>(0, 3)};
      vorn_callback_params* p = MaybeNull(in, &params);
      if (in->ConsumeBool()) {
        vorn_async_wait(session, p);
      } else {
        Check(vorn_cancel_async_wait(session, p) <= 0, "cancel: positive result");
      }
      break;
    }
    case 9: {
      uint32_t fence = handles->Pick(in);
      vorn_import_params params{};
      // Any type but the array one, whose record this is not.
      const uint32_t types[] = {0, VORN_IMPORT_INDV, 3, 0xFFFFFFFFu};
      params.type = types[in->ConsumeIntegralInRange(0, 3)];
      // The single-import fields are filled whatever the type says, so an unknown type still comes
      // with a complete record.
      params.indv = {MaybeNull(in, &out), in->ConsumeIntegral<uint32_t>(), MaybeNull(in, &fence)};
      const int ret = vorn_import(session, MaybeNull(in, &params));
      Check(ret == 0 || ret == -1, "vorn_import: undocumented result");
      if (ret == 0 && params.type == VORN_IMPORT_INDV) handles->Add(out);
      break;
    }
    case 10: {
      const size_t count = in->ConsumeIntegralInRange(0, kMaxArray);
      // Both vectors get their full size before the loop, because the elements store addresses
      // into them and growth would leave those dangling.
      std::vector<uint32_t> fences(count), made(count);
      std::vector<vorn_import_element> list(count);
      for (size_t i = 0; i < count; ++i) {
        fences[i] = handles->Pick(in);
        list[i] = {MaybeNull(in, &made[i]), in->ConsumeIntegral<uint32_t>(),
                   MaybeNull(in, &fences[i])};
      }
      vorn_import_params params{};
      params.type = VORN_IMPORT_ARR;
      params.arr = {MaybeNull(in, list.data()), static_cast<uint32_t>(count)};
      // A null list may claim up to 255 entries; otherwise the claim equals count.
      if (params.arr.list == nullptr) params.arr.num_objs = in->ConsumeIntegral<uint8_t>();
      const int ret = vorn_import(session, &params);
      Check(ret == 0 || ret == -1, "vorn_import: undocumented result");
      // Elements whose output pointer was null leave made[i] at 0, which Add drops.
      for (size_t i = 0; ret == 0 && i < count; ++i) handles->Add(made[i]);
      break;
    }
    default: {
      // A second session: its handles are another session's here.
      const std::string name = in->ConsumeRandomLengthString(100);
      vorn_initialization_params params{in->ConsumeBool() ? nullptr : name.c_str(),
                                        in->ConsumeIntegralInRange(-1, 1),
                                        in->ConsumeIntegral<uint32_t>()};
      vorn_session* other = vorn_initialize(&params);
      // The id is drawn from -1, 0 and 1, and only 0 may yield a session; a null result for 0
      // fails as surely as a session for 1.
      Check((other != nullptr) == (params.id == 0), "vorn_initialize: id check");
      if (other == nullptr) break;
      vorn_create_params create{"other", &out, 0, 0};
      // The number stays in the list after the second session closes, so later calls can also name
      // an object of a session that is gone.
      if (vorn_create(other, &create) == 0) handles->Add(out);
      Check(vorn_uninitialize(other) == 0, "vorn_uninitialize of the second session failed");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform_testing::DisableAllLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Counted before the session opens, so that whatever the session or its calls leave open shows
  // up as a difference at the end.
  const int descriptors = platform_testing::ProcessDescriptorCount();
  vorn_initialization_params params{"fuzz", 0, 0};
  vorn_session* session = vorn_initialize(&params);
  Check(session != nullptr, "vorn_initialize failed");
  Handles handles;
  // A call that starts on the last bytes still completes, with the provider's default values for
  // the rest.
  for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    Call(&in, session, &handles);
  }
  // Live handles and armed waits are not cleaned up first, so the close has to succeed with them
  // outstanding.
  Check(vorn_uninitialize(session) == 0, "vorn_uninitialize failed");
  Check(platform_testing::ProcessDescriptorCount() == descriptors, "descriptor left open");
  return 0;
}
