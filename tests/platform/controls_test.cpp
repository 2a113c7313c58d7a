// SPDX-License-Identifier: Apache-2.0
// Description: each fault injection makes its operation fail as often and with the result it
// says, and nothing else; the stand-in's own threads and memory are never hit by one; ResetAll
// disarms everything; the process counters follow threads and descriptors.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform_test_support.h"
#include "system/log.h"
#include "system/mutex.h"
#include "system/os.h"
#include "system/thread_manager.h"
#include "system/tracked_memory.h"

namespace {

namespace pt = platform_testing;
using System::ThreadManager;

// Runs each fault control against small attempt functions that perform one operation, release what
// it obtained and reduce the outcome to an int. A FaultCase pairs an arming call with an attempt
// and the results expected in order, so the same list shows when the fault fires and that it is
// spent afterwards. The remaining tests combine armed faults, reset them, or compare process
// counts. Thread entries, jobs and stopped functions share this counter, and attempts compare it
// before and after, so attempts must run one at a time and finish their threads before returning.
std::atomic<int> g_entered{0};
void* CountEntry(void*) {
  g_entered.fetch_add(1);
  return nullptr;
}

// Each attempt returns the operation's result (0 = success) and releases what it obtained.
int AttemptTrackedAllocation() {
  // A failed allocation is reported as null here, and deleting null does nothing, so both outcomes
  // take the same path to the return.
  void* block = ::operator new(32, 0, 0, nullptr, 0);
  ::operator delete(block);
  return block != nullptr ? 0 : -1;
}

int AttemptMutexCreate() {
  System::Mutex* mutex = System::Mutex::Create("fault");
  if (mutex == nullptr) return -1;
  mutex->Destroy();
  return 0;
}

int AttemptThreadCreate() {
  int const enteredBefore = g_entered.load();
  void* handle = nullptr;
  int const result = System::OS::ThreadCreate(CountEntry, nullptr, &handle);
  if (result == 0) {
    // Joining lets CountEntry finish before the next attempt takes its own snapshot of g_entered.
    System::OS::ThreadWait(handle);
  } else if (g_entered.load() != enteredBefore || handle != nullptr) {
    return 1000;  // a refused thread must not run nor hand out a handle
  }
  return result;
}

int AttemptManagerCreate() {
  ThreadManager* manager = nullptr;
  int const result = ThreadManager::Create(&manager, "Fault", 1);
  if (result == 0) {
    manager->Destroy();
  } else if (manager != nullptr) {
    // 1000 is none of the codes the cases arm, so a manager handed out despite a failure cannot
    // pass for the expected result.
    return 1000;
  }
  return result;
}

// Registers a family on a fresh manager, posts one job, and checks that an accepted job is
// called once and a refused one never.
int AttemptRegisterAndPost(bool post) {
  ThreadManager* manager = nullptr;
  if (ThreadManager::Create(&manager, "Fault", 1) != 0) return 2000;
  unsigned long family = 0;
  int result =
      manager->RegisterJobFamily(CountEntry, "fault", nullptr, System::JobPriorityHigh, 1, &family);
  // A refused registration must leave the handle at 0; a changed handle turns the armed code into
  // 1000 and the comparison fails.
  if (result != 0 && family != 0) result = 1000;
  int const enteredBefore = g_entered.load();
  // Stays -1 when registration fails, so with post set a job that was never posted is not reported
  // as accepted.
  int posted = -1;
  if (result == 0 && post) {
    void* data[2] = {nullptr, nullptr};
    // The stopped function counts as the job does, because unregistering right after the post may
    // stop the job before it runs.
    posted = manager->PostJob(
        family, [](void*) { g_entered.fetch_add(1); }, data, 0, 0);
  }
  // Unregistering and destroying come before the counter is read, so an accepted job has had its
  // one call by then.
  if (result == 0) manager->UnregisterJobFamily(CountEntry, "fault", family);
  manager->Destroy();
  if (!post) return result;
  // With posted 0 the counter must have grown by 1; with posted 9, a refusal, by 0. Any other
  // growth yields 1000.
  if (g_entered.load() - enteredBefore != (posted == 0 ? 1 : 0)) return 1000;
  return posted;
}

struct FaultCase {
  char const* name;
  std::function<void()> arm;
  int (*attempt)();
  std::vector<int> results;  // what the attempts after arming return, in order
};

std::ostream& operator<<(std::ostream& out, FaultCase const& c) {
  return out << c.name;
}

class FaultTest : public platform_test::ControlsTest,
                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FiresOnceAsArmed) {
  FaultCase const& c = GetParam();
  c.arm();
  // PostJobSecond arms position 2 with code 9 and expects 0, 9, 0. Each attempt builds a new
  // manager, so the countdown must carry over from one manager to the next.
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    EXPECT_EQ(c.attempt(), c.results[i]) << "attempt " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"TrackedNext",
                  [] { pt::FailTrackedAllocation(1); },
                  AttemptTrackedAllocation,
                  {-1, 0, 0}},
        FaultCase{"TrackedThird",
                  [] { pt::FailTrackedAllocation(3); },
                  AttemptTrackedAllocation,
                  {0, 0, -1, 0}},
        FaultCase{"TrackedDisarmedByZero",
                  [] { pt::FailTrackedAllocation(0); },
                  AttemptTrackedAllocation,
                  {0, 0}},
        FaultCase{"MutexCreate", [] { pt::FailMutexCreate(); }, AttemptMutexCreate, {-1, 0}},
        FaultCase{"ThreadCreate", [] { pt::FailThreadCreate(); }, AttemptThreadCreate, {EAGAIN, 0}},
        FaultCase{
            "ManagerCreate", [] { pt::FailThreadManagerCreate(7); }, AttemptManagerCreate, {7, 0}},
        FaultCase{"ManagerCreateZeroIsMinusOne",
                  [] { pt::FailThreadManagerCreate(0); },
                  AttemptManagerCreate,
                  {-1, 0}},
        FaultCase{"RegisterJobFamily",
                  [] { pt::FailRegisterJobFamily(-5); },
                  [] { return AttemptRegisterAndPost(false); },
                  {-5, 0}},
        FaultCase{"PostJobSecond",
                  [] { pt::FailPostJob(2, 9); },
                  [] { return AttemptRegisterAndPost(true); },
                  {0, 9, 0}}),
    [](::testing::TestParamInfo<FaultCase> const& info) { return info.param.name; });

using ControlsTest = platform_test::ControlsTest;

TEST_F(ControlsTest, StandInInternalsAreNotSubjectToFaults) {
  // The faults stay armed while the manager works. The three attempts after it must still fail,
  // which shows that the manager neither suffered the faults nor used them up.
  pt::FailTrackedAllocation(1);
  pt::FailMutexCreate();
  pt::FailThreadCreate();
  // The manager's workers, job nodes and locks are its own.
  EXPECT_EQ(AttemptRegisterAndPost(true), 0);
  EXPECT_EQ(AttemptTrackedAllocation(), -1);
  EXPECT_EQ(AttemptMutexCreate(), -1);
  EXPECT_EQ(AttemptThreadCreate(), EAGAIN);
}

TEST_F(ControlsTest, ResetAllDisarmsEveryFault) {
  pt::FailTrackedAllocation(1);
  pt::FailMutexCreate();
  pt::FailThreadCreate();
  pt::FailThreadManagerCreate(3);
  pt::FailRegisterJobFamily(3);
  pt::FailPostJob(1, 3);
  pt::StartLogCapture();
  // Must follow all the arming calls and the start of the capture, since the checks below expect
  // none of them to have any effect left.
  pt::ResetAll();
  EXPECT_EQ(AttemptTrackedAllocation(), 0);
  EXPECT_EQ(AttemptMutexCreate(), 0);
  EXPECT_EQ(AttemptThreadCreate(), 0);
  EXPECT_EQ(AttemptManagerCreate(), 0);
  EXPECT_EQ(AttemptRegisterAndPost(true), 0);
  System::Log::LogSystem(1, "not captured");
  EXPECT_TRUE(pt::TakeLogLines().empty());
}

TEST_F(ControlsTest, DescriptorCountFollowsOpenAndClose) {
  int const before = pt::ProcessDescriptorCount();
  ASSERT_GT(before, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // A pipe opens two descriptors, one for each end.
  EXPECT_EQ(pt::ProcessDescriptorCount(), before + 2);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(pt::ProcessDescriptorCount(), before);
}

}  // namespace
