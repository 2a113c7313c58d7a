// SPDX-License-Identifier: Apache-2.0
// vorn_cpp: the C++ wrapper. Two objects merged into one, an asynchronous wait on the merge
// with a lambda, a cancelled wait, and handles and the session released by destructors.
// Exit status 0 on success.
#include <cstdio>
#include <cstring>
#include <future>
#include <vorn.hpp>

namespace {

int Fail(const char* what, int error) {
  std::fprintf(stderr, "vorn_cpp: %s: %s\n", what, std::strerror(error));
  return 1;
}

}  // namespace

int main() {
  auto opened = vorn::Session::Open("vorn_cpp");
  if (!opened) return Fail("open", opened.error());
  vorn::Session session = std::move(opened).value();

  auto first = session.Create("first");
  auto second = session.Create("second");
  if (!first || !second) return Fail("create", first ? second.error() : first.error());
  const uint32_t members[] = {first.value().handle(), second.value().handle()};
  auto both = session.Merge(members, 2);
  if (!both) return Fail("merge", both.error());

  // The callable runs once on a library thread; a promise carries the status back.
  std::promise<int32_t> merged;
  std::future<int32_t> mergedStatus = merged.get_future();
  auto wait = session.AsyncWait(
      both.value(), [p = std::move(merged)](int32_t status) mutable { p.set_value(status); });
  if (!wait) return Fail("async wait", wait.error());

  // A wait withdrawn before its object is signalled runs with VORN_SIGNAL_CANCELLED.
  std::promise<int32_t> cancelled;
  std::future<int32_t> cancelledStatus = cancelled.get_future();
  auto spare = session.Create("spare");
  if (!spare) return Fail("create", spare.error());
  auto withdrawn = session.AsyncWait(
      spare.value(), [p = std::move(cancelled)](int32_t status) mutable { p.set_value(status); });
  if (!withdrawn) return Fail("async wait", withdrawn.error());
  auto cancel = session.Cancel(spare.value(), withdrawn.value());
  if (!cancel) return Fail("cancel", cancel.error());

  for (vorn::Object* member : {&first.value(), &second.value()}) {
    auto signalled = member->Signal(VORN_SIGNAL_SUCCESS);
    if (!signalled) return Fail("signal", signalled.error());
  }
  const int32_t status = mergedStatus.get();
  const int32_t cancelStatus = cancelledStatus.get();
  std::printf("merge: status %d\ncancelled wait: status %d\n", status, cancelStatus);

  // A second signal is refused, with the driver's reason.
  auto again = first.value().Signal(VORN_SIGNAL_CUSTOM_MIN);
  std::printf("second signal: %s\n", again ? "accepted" : std::strerror(again.error()));

  const bool ok = status == VORN_SIGNAL_SUCCESS && cancelStatus == VORN_SIGNAL_CANCELLED &&
                  !again && again.error() == EALREADY;
  std::printf("vorn_cpp: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
