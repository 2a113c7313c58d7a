// SPDX-License-Identifier: Apache-2.0
#include "steps.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vorn.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "callback_latch.h"
#include "device_hint.h"
#include "format.h"

namespace vornctl {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Callbacks come from job threads; no step waits for one longer than this.
constexpr milliseconds kCallbackBound{2000};
// Time-outs of vorn_wait are in the driver's unit, milliseconds.
constexpr unsigned long kShortWaitMs = 50;
// Used only where the signal has already been sent, so it is an upper bound and not a time the
// steps expect to spend.
constexpr unsigned long kLongWaitMs = 2000;
constexpr int32_t kTimedOut = -110;
// Differs from the success status, so a wait that returns it shows that the signaller's value came
// through.
constexpr int32_t kCustomStatus = 70;
constexpr const char* kPollThreadName = "Vorn_Poll_Thread";

// The order fixes the index of each handle in Fixture::objects. No step signals "compute": both
// the time-out and the cancellation need it pending.
const char* const kObjectNames[] = {"render", "upload", "compute", "stage1",
                                    "stage2", "stage3", "shared",  "display"};

// The two callbacks of one cancellable wait, told apart by which latch they fill.
struct CancelProbe {
  // One wait has a single userdata for both callbacks, so it points at the whole probe and each
  // static function below picks its own latch.
  CallbackLatch waitCalls;
  CallbackLatch cancelCalls;
  static void OnWait(uint32_t handle, int32_t status, void* probe) {
    CallbackLatch::OnCallback(handle, status, &static_cast<CancelProbe*>(probe)->waitCalls);
  }
  static void OnCancel(uint32_t handle, int32_t status, void* probe) {
    CallbackLatch::OnCallback(handle, status, &static_cast<CancelProbe*>(probe)->cancelCalls);
  }
};

// The exact values are tested first; of the rest, those from VORN_SIGNAL_CUSTOM_MIN up are custom
// and anything else, such as another negative error, is "other".
const char* StatusName(int32_t status) {
  switch (status) {
    case VORN_SIGNAL_SUCCESS:
      return "success";
    case VORN_SIGNAL_CANCELLED:
      return "cancelled";
    case kTimedOut:
      return "timed out";
    default:
      return status >= VORN_SIGNAL_CUSTOM_MIN ? "custom" : "other";
  }
}

// Rounds down to whole milliseconds: 50.9 ms gives 50.
long long MillisecondsSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

// State shared by the steps of one run. The latches come first so that they outlive the
// sessions whose waits point at them.
struct Fixture {
  // Passed to HintWhenNoDevice, so that the command line it suggests repeats the one the user ran.
  const char* command = "";  // the vornctl command running the steps
  CallbackLatch completed;
  CancelProbe cancel;
  // Null while not open; ReleaseAndClose sets both sessions back to null.
  vorn_session* a = nullptr;
  vorn_session* b = nullptr;
  // Parallel to kObjectNames; 0 means not created yet or already released.
  uint32_t objects[sizeof kObjectNames / sizeof kObjectNames[0]] = {};  // in session A
  uint32_t merged = 0;                                                  // in session A
  uint32_t imported = 0;                                                // in session B
  // Owned by the fixture from PollDescriptor on; -1 when there is none to close.
  int fd = -1;

  // The handle in session A of the object called `name`.
  uint32_t Handle(const char* name) const {
    for (size_t i = 0; i < sizeof kObjectNames / sizeof kObjectNames[0]; ++i) {
      if (std::strcmp(kObjectNames[i], name) == 0) return objects[i];
    }
    // Also what a known name gives before CreateObjects has stored its handle.
    return 0;
  }

  // A run that stopped early still closes what it opened.
  ~Fixture() {
    // This body runs before any member is destroyed, so the latches are still alive while the
    // sessions close. After ReleaseAndClose the descriptor is -1 and both sessions are null, so
    // nothing is closed twice.
    if (fd >= 0) close(fd);
    if (b) vorn_uninitialize(b);
    if (a) vorn_uninitialize(a);
  }
};

// The line goes to the reporter at once, so the notes of a step that fails later have already been
// shown.
void Narration::Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  reporter_.Note(FormatV(format, args));
  va_end(args);
}

// Keeps the first reason and ignores later ones, which are often only its consequences. The
// constant false lets a step write `return n.Fail(...)`, while ReleaseAndClose drops the result
// and carries on.
bool Narration::Fail(const char* format, ...) {
  if (why_.empty()) {
    va_list args;
    va_start(args, format);
    why_ = FormatV(format, args);
    va_end(args);
  }
  return false;
}

namespace {

// Signals `name` in session A with `status`.
bool SignalObject(Fixture& f, Narration& n, const char* name, int32_t status) {
  // The cast lets a custom number such as 70 pass through the enum parameter.
  const int32_t rc = vorn_signal(f.a, f.Handle(name), static_cast<vorn_signal_status>(status));
  if (rc != 0) return n.Fail("vorn_signal(%s, %d) returned %d", name, status, rc);
  return true;
}

// A wait that must end with `expected`; `timeoutMs` bounds it.
bool ExpectWait(Narration& n, vorn_session* session, uint32_t handle, const char* name,
                unsigned long timeoutMs, int32_t expected) {
  // The handle must belong to `session`; `name` serves the message only.
  const int32_t rc = vorn_wait(session, handle, timeoutMs);
  if (rc != expected) {
    return n.Fail("vorn_wait(%s, %lu ms) returned %d (%s), expected %d (%s)", name, timeoutMs, rc,
                  StatusName(rc), expected, StatusName(expected));
  }
  return true;
}

// Each session is stored in the fixture as soon as it opens, so if B fails, A is still closed by
// the release step.
bool OpenSessions(Fixture& f, Narration& n) {
  vorn_initialization_params producer{"vornctl-producer", 0, 0};
  vorn_initialization_params consumer{"vornctl-consumer", 0, 0};
  f.a = vorn_initialize(&producer);
  // Must directly follow vorn_initialize, because the hint depends on the errno that call left.
  if (!f.a) HintWhenNoDevice(f.command);
  if (!f.a) return n.Fail("vorn_initialize(\"%s\") returned null", producer.name);
  f.b = vorn_initialize(&consumer);
  if (!f.b) return n.Fail("vorn_initialize(\"%s\") returned null", consumer.name);
  n.Say("session A \"%s\" and session B \"%s\" are open", producer.name, consumer.name);
  return true;
}

bool CreateObjects(Fixture& f, Narration& n) {
  std::string list;
  for (size_t i = 0; i < sizeof kObjectNames / sizeof kObjectNames[0]; ++i) {
    // Starts at 0 so that a call which reports success without writing a handle is caught below.
    uint32_t handle = 0;
    vorn_create_params params{};
    params.name = kObjectNames[i];
    params.h_vorn = &handle;
    const int32_t rc = vorn_create(f.a, &params);
    if (rc != 0) return n.Fail("vorn_create(\"%s\") returned %d", kObjectNames[i], rc);
    if (handle == 0) return n.Fail("vorn_create(\"%s\") gave handle 0", kObjectNames[i]);
    // Compares with the handles stored so far, as two names sharing one would make later steps
    // signal the wrong object.
    for (size_t j = 0; j < i; ++j) {
      if (f.objects[j] == handle) return n.Fail("handle %u was given twice", handle);
    }
    // Stored one by one, so that when a later creation fails the release step still finds those
    // already made.
    f.objects[i] = handle;
    list += Format("%s%s=%u", i ? " " : "", kObjectNames[i], handle);
  }
  n.Say("%s", list.c_str());
  const int32_t status = vorn_get_status(f.a, f.Handle("render"));
  // A negative status is an error and success would mean already signalled; a new object may
  // report neither.
  if (status < 0 || status == VORN_SIGNAL_SUCCESS) {
    return n.Fail("vorn_get_status(render) of a new object returned %d", status);
  }
  n.Say("vorn_get_status(render) = %d: not signalled yet", status);
  return true;
}

// Relies on "compute" being unsignalled. The elapsed time is only reported; what is checked is the
// returned status.
bool WaitTimesOut(Fixture& f, Narration& n) {
  const auto start = steady_clock::now();
  if (!ExpectWait(n, f.a, f.Handle("compute"), "compute", kShortWaitMs, kTimedOut)) return false;
  n.Say("vorn_wait(compute, %lu ms) returned %d (time-out) after %lld ms", kShortWaitMs, kTimedOut,
        MillisecondsSince(start));
  return true;
}

// The wait is armed before the signal, so the callback has to be triggered by the signal and not
// by an object that was already complete.
bool AsyncWaitCompletes(Fixture& f, Narration& n) {
  const uint32_t render = f.Handle("render");
  vorn_callback_params params{};
  params.h_vorn = render;
  params.cb_func = &CallbackLatch::OnCallback;
  // The latch lives in the fixture and not on this stack frame: if the step gives up early, a late
  // callback still finds it alive.
  params.userdata = &f.completed;
  const int32_t rc = vorn_async_wait(f.a, &params);
  if (rc != 0) return n.Fail("vorn_async_wait(render) returned %d", rc);
  if (!SignalObject(f, n, "render", VORN_SIGNAL_SUCCESS)) return false;
  // The callback runs on another thread, so it may not have happened yet when vorn_signal returns.
  if (!f.completed.WaitForCalls(1, kCallbackBound)) {
    return n.Fail("no callback within %lld ms of the signal",
                  static_cast<long long>(kCallbackBound.count()));
  }
  // Not empty, since WaitForCalls has just seen a call. The element is copied out before the
  // temporary vector goes.
  const CallbackLatch::Call call = f.completed.Calls().front();
  if (call.handle != render || call.status != VORN_SIGNAL_SUCCESS) {
    return n.Fail("callback got handle %u status %d, expected %u and %d", call.handle, call.status,
                  render, VORN_SIGNAL_SUCCESS);
  }
  // Rules out two threads: this one, which would mean the callback ran inside one of the calls
  // above, and the one that carries the poll thread's name.
  if (pthread_equal(call.thread, pthread_self()) || call.threadName == kPollThreadName) {
    return n.Fail("callback ran on thread \"%s\", not on a job thread", call.threadName.c_str());
  }
  const int32_t status = vorn_get_status(f.a, render);
  if (status != VORN_SIGNAL_SUCCESS) return n.Fail("vorn_get_status(render) = %d", status);
  n.Say("vorn_async_wait(render), then vorn_signal(render, SUCCESS); the callback ran");
  n.Say("on job thread \"%s\" with status %d (success); vorn_get_status(render) = %d",
        call.threadName.c_str(), call.status, status);
  return true;
}

// The signal comes first, so the wait should find the status already set and return it instead of
// running to its bound.
bool CustomStatus(Fixture& f, Narration& n) {
  if (!SignalObject(f, n, "upload", kCustomStatus)) return false;
  if (!ExpectWait(n, f.a, f.Handle("upload"), "upload", kLongWaitMs, kCustomStatus)) {
    return false;
  }
  n.Say("vorn_signal(upload, %d), then vorn_wait(upload) = %d (custom statuses start at %d)",
        kCustomStatus, kCustomStatus, VORN_SIGNAL_CUSTOM_MIN);
  return true;
}

// Works on "compute", still pending after its time-out; a signalled object could complete the wait
// before the cancellation reached it.
bool CancelAsyncWait(Fixture& f, Narration& n) {
  const uint32_t compute = f.Handle("compute");
  vorn_callback_params params{};
  params.h_vorn = compute;
  params.cb_func = &CancelProbe::OnWait;
  params.userdata = &f.cancel;
  params.cancel_cb_func = &CancelProbe::OnCancel;
  int32_t rc = vorn_async_wait(f.a, &params);
  if (rc != 0) return n.Fail("vorn_async_wait(compute) returned %d", rc);
  // Takes the same params as the arming call, so handle, callback and userdata match those of the
  // armed wait.
  rc = vorn_cancel_async_wait(f.a, &params);
  if (rc != 0) return n.Fail("vorn_cancel_async_wait(compute) returned %d", rc);
  n.Say("armed a callback on compute, then vorn_cancel_async_wait(compute) = 0");
  // A return of 0 does not show that the cancel callback has run; that is waited for separately.
  if (!f.cancel.cancelCalls.WaitForCalls(1, kCallbackBound)) {
    return n.Fail("no cancel callback within %lld ms",
                  static_cast<long long>(kCallbackBound.count()));
  }
  const CallbackLatch::Call call = f.cancel.cancelCalls.Calls().front();
  if (call.handle != compute || call.status != VORN_SIGNAL_CANCELLED) {
    return n.Fail("cancel callback got handle %u status %d, expected %u and %d", call.handle,
                  call.status, compute, VORN_SIGNAL_CANCELLED);
  }
  // Read after the cancel callback has arrived, so a wait callback that came before it is seen
  // here.
  if (f.cancel.waitCalls.Count() != 0) return n.Fail("the cancelled wait's callback ran too");
  n.Say("the cancel callback ran with status %d (cancelled); the wait's own did not", call.status);
  return true;
}

// Checks that a merged object completes with its last part: it must still time out after two
// signals and succeed after the third.
bool MergeAndWait(Fixture& f, Narration& n) {
  uint32_t parts[] = {f.Handle("stage1"), f.Handle("stage2"), f.Handle("stage3")};
  vorn_merge_params params{};
  params.h_vorns = parts;
  params.num_objs = 3;
  // Written straight into the fixture, so the release step can free the merged handle even if a
  // check below fails.
  params.new_h_vorn = &f.merged;
  const int32_t rc = vorn_merge(f.a, &params);
  if (rc != 0) return n.Fail("vorn_merge(stage1, stage2, stage3) returned %d", rc);
  if (f.merged == 0) return n.Fail("vorn_merge gave handle 0");
  n.Say("stage1 + stage2 + stage3 merged into handle %u", f.merged);
  // The || stops at the first failure, so stage2 is not signalled when stage1 could not be.
  if (!SignalObject(f, n, "stage1", VORN_SIGNAL_SUCCESS) ||
      !SignalObject(f, n, "stage2", VORN_SIGNAL_SUCCESS)) {
    return false;
  }
  // Has to stand before the signal of stage3: a merge that completed on any one or two parts would
  // return success here.
  if (!ExpectWait(n, f.a, f.merged, "merged", kShortWaitMs, kTimedOut)) return false;
  n.Say("two of three signalled: vorn_wait(merged, %lu ms) still times out", kShortWaitMs);
  if (!SignalObject(f, n, "stage3", VORN_SIGNAL_SUCCESS)) return false;
  if (!ExpectWait(n, f.a, f.merged, "merged", kLongWaitMs, VORN_SIGNAL_SUCCESS)) return false;
  n.Say("after the third signal vorn_wait(merged) = %d", VORN_SIGNAL_SUCCESS);
  return true;
}

bool ImportIntoOtherSession(Fixture& f, Narration& n) {
  const uint32_t shared = f.Handle("shared");
  // The import takes a pointer to the handle; a separate variable leaves `shared` as it was for
  // the note below.
  uint32_t fence = shared;
  vorn_import_params params{};
  params.type = VORN_IMPORT_INDV;
  params.indv.new_h_vorn = &f.imported;
  params.indv.fence = &fence;
  // Called on session B although the fence is a handle of session A.
  const int32_t rc = vorn_import(f.b, &params);
  if (rc != 0) return n.Fail("vorn_import(shared) into session B returned %d", rc);
  if (f.imported == 0) return n.Fail("vorn_import gave handle 0");
  n.Say("shared is handle %u in session A and handle %u in session B", shared, f.imported);
  // Signalled through A's handle and waited for through B's, which succeeds only if both lead to
  // the same object.
  if (!SignalObject(f, n, "shared", VORN_SIGNAL_SUCCESS)) return false;
  if (!ExpectWait(n, f.b, f.imported, "shared in B", kLongWaitMs, VORN_SIGNAL_SUCCESS)) {
    return false;
  }
  n.Say("signalled in A; vorn_wait in B returned %d", VORN_SIGNAL_SUCCESS);
  return true;
}

bool PollDescriptor(Fixture& f, Narration& n) {
  // Kept in the fixture, so it is closed later whichever check fails.
  f.fd = vorn_get_fd(f.a, f.Handle("display"));
  if (f.fd < 0) return n.Fail("vorn_get_fd(display) returned %d", f.fd);
  pollfd entry{f.fd, POLLIN, 0};
  // A timeout of 0 only looks and returns at once. Anything but 0 fails: 1 means ready too early,
  // -1 an error of poll itself.
  int ready = poll(&entry, 1, 0);
  if (ready != 0) return n.Fail("fd %d polled ready (%d) before the signal", f.fd, ready);
  n.Say("vorn_get_fd(display) = %d; poll() finds it not readable", f.fd);
  if (!SignalObject(f, n, "display", VORN_SIGNAL_SUCCESS)) return false;
  entry.revents = 0;
  ready = poll(&entry, 1, static_cast<int>(kLongWaitMs));
  // Both tests are needed, since poll also returns 1 when only an error or hang-up is reported.
  if (ready != 1 || !(entry.revents & POLLIN)) {
    return n.Fail("after the signal poll() returned %d with events 0x%x", ready,
                  static_cast<unsigned>(entry.revents));
  }
  n.Say("after vorn_signal(display) poll() reports it readable");
  return true;
}

// Also runs after a failed step, with whatever that run managed to open. Its own failures are
// recorded without returning, so that one bad call does not leave the rest open.
bool ReleaseAndClose(Fixture& f, Narration& n) {
  // The case where not even session A opened. With A open and B not, the cleanup below goes ahead
  // for A alone.
  if (f.fd < 0 && !f.a && !f.b) return n.NothingToDo();
  if (f.fd >= 0 && close(f.fd) != 0) n.Fail("close(fd %d) failed: %s", f.fd, strerror(errno));
  // Reset even when close failed: Linux has freed the number by then, and the fixture's destructor
  // must not close it again.
  f.fd = -1;
  int released = 0;
  // Takes the handle by reference and zeroes it whether or not the call succeeded, so no handle is
  // released twice. Handles that were never made are 0 and are passed over.
  auto release = [&](vorn_session* session, uint32_t& handle, const char* name) {
    if (!session || handle == 0) return;
    const int32_t rc = vorn_release(session, handle);
    if (rc != 0) n.Fail("vorn_release(%s) returned %d", name, rc);
    if (rc == 0) ++released;
    handle = 0;
  };
  // Handles go before their sessions, since releasing one needs its session open. A complete run
  // releases 1 + 1 + 8 = 10.
  release(f.b, f.imported, "shared in B");
  release(f.a, f.merged, "merged");
  for (size_t i = 0; i < sizeof kObjectNames / sizeof kObjectNames[0]; ++i) {
    release(f.a, f.objects[i], kObjectNames[i]);
  }
  // Clears the caller's pointer through the reference, so that ~Fixture does not close the session
  // a second time.
  auto end = [&](vorn_session*& session, const char* label) {
    if (!session) return;
    const int32_t rc = vorn_uninitialize(session);
    session = nullptr;
    if (rc != 0) n.Fail("vorn_uninitialize(%s) returned %d", label, rc);
  };
  end(f.b, "B");
  end(f.a, "A");
  // Any Fail above left a reason, so an empty one means that every call succeeded.
  if (!n.why().empty()) return false;
  n.Say("released %d handles and closed both sessions", released);
  return true;
}

}  // namespace

// Built once, on the first call. The order matters, as later steps use the sessions and objects
// that earlier ones left in the fixture; the last field marks a step that runs even after a
// failure.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"sessions", "open two sessions", OpenSessions, false},
      {"create", "create named objects in session A", CreateObjects, false},
      {"timeout", "wait on an object that nobody signals", WaitTimesOut, false},
      {"async-wait", "wait asynchronously; a signal completes the wait", AsyncWaitCompletes, false},
      {"custom-status", "signal with a custom status", CustomStatus, false},
      {"cancel", "cancel an asynchronous wait", CancelAsyncWait, false},
      {"merge", "merge three objects and wait on the merge", MergeAndWait, false},
      {"import", "import an object of session A into session B", ImportIntoOtherSession, false},
      {"poll-fd", "poll a descriptor of an object", PollDescriptor, false},
      {"release", "release everything and close both sessions", ReleaseAndClose, true},
  };
  return steps;
}

bool RunSteps(Reporter& reporter, const char* command) {
  // One fixture for the whole run; its destructor closes what is left when this function returns,
  // after the summary.
  Fixture fixture;
  fixture.command = command;
  int passed = 0, failed = 0, skipped = 0, number = 0;
  for (const Step& step : Steps()) {
    // Counted before the skip, so a step's number is its place in the table whatever happened
    // before it.
    ++number;
    // After a failure only the steps marked `always` still run. If step 5 fails, steps 6 to 9 are
    // skipped and step 10 releases; when that works, the totals are 5 passed, 1 failed, 4 skipped.
    if (failed > 0 && !step.always) {
      reporter.Skipped(number, step);
      ++skipped;
      continue;
    }
    reporter.Begin(number, step);
    // A new one for each step, so no reason or nothing-to-do mark carries over from the step
    // before.
    Narration narration(reporter);
    const bool ok = step.run(fixture, narration);
    // Known only after the step has run, so the reporter gets Begin and then Skipped here, unlike
    // for the steps passed over above.
    if (ok && narration.nothingToDo()) {
      reporter.Skipped(number, step);
      ++skipped;
    } else if (ok) {
      reporter.Passed(number, step);
      ++passed;
    } else {
      // The fixed text covers a step that returns false without giving a reason.
      reporter.Failed(number, step, narration.why().empty() ? "failed" : narration.why());
      ++failed;
    }
  }
  reporter.Finished(passed, failed, skipped);
  return failed == 0;
}

}  // namespace vornctl
