// SPDX-License-Identifier: Apache-2.0
// Description: the OS utilities the library relies on: StrLCpy and SNPrintF stay within their
// bounds, StrNCmp stops at the terminator, zero lengths touch nothing, and threads start, take
// their (cut) names, end through ThreadExit and are joined by ThreadWait.
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform_test_support.h"
#include "system/os.h"

namespace {

namespace pt = platform_testing;
using System::OS;

// Checks the string, memory and thread utilities by comparing return values and exact buffer
// contents, with '#' filling in bytes that must stay untouched. The string tests run straight
// through tables or literals, while the thread tests keep a thread alive in ParkedThread so that
// it can be named and counted. ParkedThread blocks on a condition until released, and its
// destructor releases before it joins. The life tests compare the process thread count before a
// start and after the join.
struct StrLCpyCase {
  char const* src;
  unsigned long size;    // the size given to StrLCpy
  char const* expected;  // what dst then reads; null when nothing may be written
};

std::ostream& operator<<(std::ostream& out, StrLCpyCase const& c) {
  return out << '"' << c.src << "\" into " << c.size;
}

TEST(StrLCpyTest, WritesAtMostSizeBytesAndAlwaysTerminates) {
  std::string const hundred(100, 'n');
  std::string const sixtyThree(63, 'n');
  for (StrLCpyCase const& c :
       {StrLCpyCase{"abc", 0, nullptr}, StrLCpyCase{"abc", 1, ""}, StrLCpyCase{"abc", 3, "ab"},
        StrLCpyCase{"abc", 4, "abc"}, StrLCpyCase{"abc", 64, "abc"}, StrLCpyCase{"", 8, ""},
        StrLCpyCase{hundred.c_str(), 64, sixtyThree.c_str()}}) {
    SCOPED_TRACE(::testing::PrintToString(c));
    char buffer[128];
    std::memset(buffer, '#', sizeof buffer);
    // The result is the full source length even when the copy is cut: "abc" into size 1 writes
    // only the terminator and returns 3.
    EXPECT_EQ(OS::StrLCpy(buffer, c.src, c.size), std::strlen(c.src));
    // With size 0 the buffer holds no terminator, so reading it as a string would run off the end.
    // The loop below then checks all 128 bytes.
    if (c.expected != nullptr) {
      EXPECT_STREQ(buffer, c.expected);
    }
    for (std::size_t i = c.size; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " is beyond the size";
    }
  }
}

TEST(SNPrintFTest, StaysWithinSizeAndReportsFailure) {
  char buffer[64];
  EXPECT_EQ(OS::SNPrintF(buffer, sizeof buffer, "/dev/%s", "vorn_device"), 16);
  EXPECT_STREQ(buffer, "/dev/vorn_device");

  std::memset(buffer, '#', sizeof buffer);
  // Size 8 leaves room for seven characters and the terminator, "/dev/vo", while the result is
  // still the 16 characters of the whole text. Byte 8 must keep its filler.
  EXPECT_EQ(OS::SNPrintF(buffer, 8, "/dev/%s", "vorn_device"), 16) << "the length it needed";
  EXPECT_STREQ(buffer, "/dev/vo");
  EXPECT_EQ(buffer[8], '#');

  EXPECT_EQ(OS::SNPrintF(nullptr, 0, "/dev/%s", "vorn_device"), 16);

  // In the C locale this wide character has no multibyte form.
  wchar_t const unconvertible[] = {static_cast<wchar_t>(0x100), 0};
  EXPECT_LT(OS::SNPrintF(buffer, sizeof buffer, "%ls", unconvertible), 0);
}

TEST(StringTest, CompareStopsAtTerminatorAndZeroLengthsTouchNothing) {
  // The bytes after the inner terminator differ from the zero padding of a plain "EXIT", so a
  // comparison that ran on to 32 would find a difference.
  char const command[32] = "EXIT\0stale bytes";
  EXPECT_EQ(OS::StrNCmp(command, "EXIT", 32), 0);
  EXPECT_NE(OS::StrNCmp(command, "EXITS", 32), 0);
  EXPECT_NE(OS::StrNCmp("EXIT", "exit", 32), 0);
  EXPECT_EQ(OS::StrNCmp("EXIT", "EXAM", 2), 0);
  EXPECT_EQ(OS::StrLen("EXIT"), 4u);

  EXPECT_EQ(OS::Memset(nullptr, 0, 0), nullptr);
  EXPECT_EQ(OS::Memcpy(nullptr, nullptr, 0), nullptr);
  char block[16];
  EXPECT_EQ(OS::Memset(block, 0, sizeof block), block);
  // The sixteen characters fill the block exactly and leave no terminator, hence memcmp rather
  // than a string comparison below.
  EXPECT_EQ(OS::Memcpy(block, "0123456789abcdef", sizeof block), block);
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", sizeof block), 0);
}

// A thread started with OS::ThreadCreate that waits until released; joined on destruction.
class ParkedThread {
 public:
  // The new thread may enter Main before this constructor returns. It touches only lock_, wake_
  // and released_, which their member initializers have already set up.
  ParkedThread() { started_ = OS::ThreadCreate(&Main, this, &handle_) == 0; }
  ~ParkedThread() {
    if (!started_) return;
    // Release must come before the join: the thread waits without a time limit, so joining first
    // would never return.
    Release();
    OS::ThreadWait(handle_);
  }
  ParkedThread(ParkedThread const&) = delete;
  ParkedThread& operator=(ParkedThread const&) = delete;

  bool started() const { return started_; }
  void* handle() const { return handle_; }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  static void* Main(void* self) {
    auto* parked = static_cast<ParkedThread*>(self);
    std::unique_lock<std::mutex> lock(parked->lock_);
    // The predicate covers a Release that came before the thread started to wait, whose
    // notification nobody would have received.
    parked->wake_.wait(lock, [parked] { return parked->released_; });
    return nullptr;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool released_ = false;
  bool started_ = false;
  void* handle_ = nullptr;
};

// The handle carries the pthread_t value itself, not a pointer to one.
pthread_t ThreadOf(void* handle) {
  return static_cast<pthread_t>(reinterpret_cast<uintptr_t>(handle));
}

struct NameCase {
  char const* given;
  char const* kept;  // what the kernel then reports
};

std::ostream& operator<<(std::ostream& out, NameCase const& c) {
  return out << c.given;
}

// The kernel keeps 16 bytes for a name including its terminator, so the 16 characters of
// "Vorn_Poll_Thread" lose the final d. The thread stays parked because only a living thread can be
// named.
TEST(ThreadNameTest, NamesAreKeptOrCutToFifteenCharacters) {
  ParkedThread thread;
  ASSERT_TRUE(thread.started());
  for (NameCase const& c :
       {NameCase{"Vorn_Poll_Thread", "Vorn_Poll_Threa"}, NameCase{"short", "short"},
        NameCase{"exactly15chars!", "exactly15chars!"},
        NameCase{"a much longer thread name", "a much longer t"}, NameCase{"", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(c));
    EXPECT_EQ(OS::ThreadSetName(thread.handle(), c.given), 0);
    char name[64] = {};
    ASSERT_EQ(pthread_getname_np(ThreadOf(thread.handle()), name, sizeof name), 0);
    EXPECT_STREQ(name, c.kept);
  }
}

void* EndThroughThreadExit(void* reached) {
  OS::ThreadExit(nullptr);
  *static_cast<bool*>(reached) = true;  // never runs
  return nullptr;
}

TEST(ThreadLifeTest, ThreadExitEndsTheThreadAndThreadWaitJoinsIt) {
  int const before = pt::ProcessThreadCount();
  bool reached = false;
  void* handle = nullptr;
  ASSERT_EQ(OS::ThreadCreate(&EndThroughThreadExit, &reached, &handle), 0);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(OS::ThreadWait(handle), 0);
  EXPECT_FALSE(reached);
  // A joined thread can remain in the kernel's list for a moment, so the count gets time to settle
  // before it is compared.
  EXPECT_EQ(pt::SettleProcessThreadCount(before), before);
}

TEST(ThreadLifeTest, ParkedThreadCountsUntilJoined) {
  int const before = pt::ProcessThreadCount();
  {
    ParkedThread thread;
    ASSERT_TRUE(thread.started());
    EXPECT_EQ(pt::ProcessThreadCount(), before + 1);
  }
  EXPECT_EQ(pt::SettleProcessThreadCount(before), before);
}

TEST(ThreadLifeTest, BadArgumentsStartNothing) {
  // A recognizable value that is not null, so the check below notices if a refused start writes to
  // the handle at all, even a null.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_NE(OS::ThreadCreate(nullptr, nullptr, &handle), 0);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  EXPECT_NE(OS::ThreadCreate(&EndThroughThreadExit, nullptr, nullptr), 0);
}

}  // namespace
