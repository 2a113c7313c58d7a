// SPDX-License-Identifier: Apache-2.0
// Description: the thread manager's guarantees: every accepted job reaches exactly one of its
// job and stopped functions, on a worker; unregistration stops queued jobs, waits for running
// ones and flushes once afterwards on the calling thread; refused posts take nothing; jobs may
// post jobs; no job waits behind a long job while a worker is free; workers carry the
// manager's name; Destroy stops what is left.
#include <pthread.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "system/thread_manager.h"

namespace {

namespace pt = platform_testing;
using System::ThreadManager;

// Bounds every wait of these tests: reached only when the pool is broken.
constexpr auto kPatience = std::chrono::seconds(60);

// The buffer holds 16 bytes because Linux limits a thread name to 15 characters and a terminator.
// It starts zeroed, so if the lookup fails the result is an empty string, which matches no worker
// prefix.
std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Shared by the jobs of one test: how many calls came, and how many not on a worker.
struct Tally {
  // The prefix is the manager's name with its dash, as in "Stress-" for a manager called "Stress",
  // so that worker "Stress-0" matches and the test's own threads do not.
  explicit Tally(std::string prefix) : workerPrefix(std::move(prefix)) {}
  void Note() {
    calls.fetch_add(1);
    if (CurrentThreadName().compare(0, workerPrefix.size(), workerPrefix) != 0) {
      offWorker.fetch_add(1);
    }
  }
  std::string const workerPrefix;
  // Atomic because several workers report at once. The tests read the totals after unregistration
  // or destruction has returned, when no call is still on its way.
  std::atomic<long> calls{0};
  std::atomic<long> offWorker{0};
};

// One job's argument: which of its two functions reached it.
struct JobRecord {
  Tally* tally = nullptr;
  // Two counters rather than a flag, so that a job called twice, or reached by both functions,
  // shows up as a sum of 2 instead of passing unnoticed.
  std::atomic<int> ran{0};
  std::atomic<int> stopped{0};
};

// Touches the record and then its tally, so both must outlive the family's last call. Tests
// therefore declare them before the manager.
void* RecordRun(void* arg) {
  auto* record = static_cast<JobRecord*>(arg);
  record->ran.fetch_add(1);
  record->tally->Note();
  return nullptr;
}

void RecordStopped(void* arg) {
  auto* record = static_cast<JobRecord*>(arg);
  record->stopped.fetch_add(1);
  record->tally->Note();
}

// The flush function gets no argument: it reports to the test's recorder.
struct FlushRecorder {
  Tally* tally = nullptr;
  std::atomic<int> calls{0};
  // Starts at -1 to tell "never flushed" from "flushed before any job call", which would store 0.
  std::atomic<long> jobCallsBefore{-1};
  std::atomic<bool> argumentNull{false};
  // A plain field: tests read it on the thread that ran the flush, or after joining that thread.
  std::thread::id thread;
};
// One global is enough because the fixture points it at the running test's recorder in SetUp and
// clears it in TearDown.
FlushRecorder* g_flush = nullptr;

// Snapshots the tally at the moment of the flush. Comparing that number with the number of
// accepted jobs shows whether a job's call came after the flush. The recorder's tally must be set
// before a family with this function is unregistered.
void RecordFlush(void* arg) {
  g_flush->calls.fetch_add(1);
  g_flush->argumentNull = arg == nullptr;
  g_flush->jobCallsBefore = g_flush->tally->calls.load();
  g_flush->thread = std::this_thread::get_id();
}

// A manager for the test's lifetime.
class Manager {
 public:
  Manager(char const* name, unsigned workers)
      : result_(ThreadManager::Create(&manager_, name, workers)) {}
  ~Manager() { Destroy(); }
  Manager(Manager const&) = delete;
  Manager& operator=(Manager const&) = delete;

  int result() const { return result_; }
  ThreadManager* get() const { return manager_; }
  ThreadManager* operator->() const { return manager_; }
  // Clearing the pointer makes a second call do nothing, so a test may destroy the manager early
  // and still let the destructor run.
  void Destroy() {
    if (manager_ != nullptr) manager_->Destroy();
    manager_ = nullptr;
  }

 private:
  // Must stay declared before result_. Members are initialized in declaration order, so the null
  // is stored first and Create, called from result_'s initializer, then fills the pointer in. The
  // other way round, the null would overwrite the new manager.
  ThreadManager* manager_ = nullptr;
  int result_;
};

// A registered family, unregistered at the latest on destruction.
class Family {
 public:
  Family(ThreadManager* manager, void* (*job)(void*), char const* name,
         void (*flush)(void*) = nullptr)
      : manager_(manager), job_(job), name_(name) {
    // A refused registration is not reported here: registered() turns false, and the destructor
    // then leaves the manager alone. FamilyTableFillsAndFreesItsSlots relies on this to find the
    // end of the table.
    result_ = manager->RegisterJobFamily(job, name, flush, System::JobPriorityHigh, 1, &handle_);
  }
  ~Family() {
    if (registered()) Unregister();
  }
  Family(Family const&) = delete;
  Family& operator=(Family const&) = delete;

  bool registered() const { return result_ == 0 && handle_ != 0; }
  unsigned long handle() const { return handle_; }
  // Success sets result_ to -1, so registered() turns false and the destructor does not unregister
  // again. The handle is kept on purpose: RefusedPostsTakeNothing posts to it after it has gone
  // dead. A refusal leaves the family registered.
  int Unregister() {
    int const result = manager_->UnregisterJobFamily(job_, name_, handle_);
    if (result == 0) result_ = -1;
    return result;
  }

 private:
  // Not owned. The manager has to outlive this object, so tests declare the Manager first and
  // destruction in reverse order unregisters the family before the manager goes.
  ThreadManager* manager_;
  void* (*job_)(void*);
  char const* name_;
  unsigned long handle_ = 0;
  int result_;
};

// Posts a job with any argument, then scribbles over the data array.
int PostArg(ThreadManager* manager, unsigned long family, void (*stopped)(void*), void* arg) {
  // The array lives only as long as this call, so the manager has to take the argument's value
  // before PostJob returns and may not keep the array's address.
  void* data[2] = {arg, nullptr};
  int const result = manager->PostJob(family, stopped, data, 0, 0);
  data[0] = reinterpret_cast<void*>(uintptr_t{0xbad});
  return result;
}

// Jobs that hold their worker until the gate opens. Destruction opens it and waits for the
// holders to leave.
class Gate {
 public:
  Gate() = default;
  // Waits until each holder that entered has also left, because holders use this object's mutex
  // and condition variable. Declared after the families, a gate is destroyed first, so a test that
  // ends early opens it before a family's destructor waits for the holding jobs.
  ~Gate() {
    std::unique_lock<std::mutex> lock(lock_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return left_ == holding_; });
  }
  Gate(Gate const&) = delete;
  Gate& operator=(Gate const&) = delete;

  static void* Hold(void* gate) {
    static_cast<Gate*>(gate)->HoldHere();
    return nullptr;
  }
  // Takes no lock, which is why stopped_ is atomic while the other state is guarded.
  static void CountStopped(void* gate) { static_cast<Gate*>(gate)->stopped_.fetch_add(1); }

  int Post(ThreadManager* manager, unsigned long family) {
    return PostArg(manager, family, &CountStopped, this);
  }
  // True once `count` jobs hold their workers at the same time.
  bool AwaitHolders(int count) {
    // The difference counts jobs inside at this moment: with 3 entered and 1 gone it is 2. Returns
    // false if the count is not reached within kPatience.
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kPatience, [&] { return holding_ - left_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can keep the names after the gate is gone.
  std::set<std::string> HolderNames() {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }
  int stopped() const { return stopped_.load(); }

 private:
  // Runs on a worker. It announces itself, sleeps until the gate opens, then reports that it has
  // left. Waiting releases the lock, so further holders can enter and be counted meanwhile.
  void HoldHere() {
    std::unique_lock<std::mutex> lock(lock_);
    ++holding_;
    names_.insert(CurrentThreadName());
    changed_.notify_all();
    // Bounded, so a test that never opens the gate frees its workers after kPatience instead of
    // hanging. The result is ignored: the holder leaves either way.
    changed_.wait_for(lock, kPatience, [this] { return open_; });
    ++left_;
    // Notified while the lock is still held, so a destructor waiting for the last holder cannot go
    // on to destroy the members before this thread has released the mutex.
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int holding_ = 0;  // guarded by lock_, as are the three below
  int left_ = 0;
  bool open_ = false;
  std::set<std::string> names_;
  std::atomic<int> stopped_{0};
};

int Post(ThreadManager* manager, unsigned long family, JobRecord* record) {
  return PostArg(manager, family, RecordStopped, record);
}

// Gives each test its own flush recorder. A test that registers RecordFlush has to set
// flush_.tally first, since the flush function dereferences it.
class ThreadManagerTest : public platform_test::ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    g_flush = &flush_;
  }
  void TearDown() override {
    g_flush = nullptr;
    ControlsTest::TearDown();
  }
  FlushRecorder flush_;
};

// --- exactly once under load ---

struct StressCase {
  unsigned workers;  // workers of the manager
  int posters;       // threads posting at once
  int jobsEach;      // jobs each poster posts
};

// GoogleTest uses this to describe the parameter in its output; without it the struct would be
// printed as raw bytes.
std::ostream& operator<<(std::ostream& out, StressCase const& c) {
  return out << c.workers << " workers, " << c.posters << " posters x " << c.jobsEach;
}

class ThreadManagerStressTest : public ThreadManagerTest,
                                public ::testing::WithParamInterface<StressCase> {};

// Posts from many threads, unregisters once they are done, and then checks each record.
// Unregistration may find jobs still queued, so a job may have been run or stopped; what counts is
// that exactly one of the two happened.
TEST_P(ThreadManagerStressTest, EveryJobReachesExactlyOneCallOnAWorker) {
  StressCase const& c = GetParam();
  int const total = c.posters * c.jobsEach;
  Tally tally("Stress-");
  flush_.tally = &tally;
  // An array allocated at its final size, because the atomics make a JobRecord neither copyable
  // nor movable.
  std::unique_ptr<JobRecord[]> records(new JobRecord[total]);
  for (int i = 0; i < total; ++i) records[i].tally = &tally;

  // Declared after the tally and the records, so if an assertion ends the test early the family
  // and the manager go first, while what their jobs point to still exists.
  Manager manager("Stress", c.workers);
  ASSERT_EQ(manager.result(), 0);
  Family family(manager.get(), RecordRun, "stress", RecordFlush);
  ASSERT_TRUE(family.registered());

  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < c.posters; ++p) {
    posters.emplace_back([&, p] {
      // Each poster owns a separate slice: with 5000 jobs each, poster 2 posts records 10000 to
      // 14999. No record is posted twice, so a sum above 1 can only come from the pool.
      for (int i = p * c.jobsEach; i < (p + 1) * c.jobsEach; ++i) {
        if (Post(manager.get(), family.handle(), &records[i]) != 0) refused.fetch_add(1);
      }
    });
  }
  // Joined before unregistering, so no post meets a stopping family and a single refusal is
  // already an error.
  for (std::thread& poster : posters) poster.join();
  ASSERT_EQ(family.Unregister(), 0);

  EXPECT_EQ(refused.load(), 0);
  int wrong = 0;
  for (int i = 0; i < total; ++i) {
    // A sum of 0 is a lost job; 2 or more is a job delivered again.
    if (records[i].ran.load() + records[i].stopped.load() != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "jobs not reached exactly once";
  EXPECT_EQ(tally.offWorker.load(), 0);
  EXPECT_EQ(flush_.calls.load(), 1);
  // The flush must have seen the full total, for example 8 x 5000 = 40000 calls. A smaller number
  // would mean that it ran before some job's call.
  EXPECT_EQ(flush_.jobCallsBefore.load(), total);
  EXPECT_TRUE(flush_.argumentNull.load());
  EXPECT_EQ(flush_.thread, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Configurations, ThreadManagerStressTest,
                         ::testing::Values(StressCase{1, 4, 5000}, StressCase{3, 8, 5000},
                                           StressCase{8, 8, 5000}, StressCase{3, 1, 20000}));

TEST_F(ThreadManagerTest, UnregisteringWhilePostingReachesEachAcceptedJobOnce) {
  constexpr int kPosters = 6;
  constexpr int kJobsEach = 8;
  Tally tally("Race-");
  flush_.tally = &tally;
  std::unique_ptr<JobRecord[]> records(new JobRecord[kPosters * kJobsEach]);
  // The trailing parentheses zero the array, so a post that is refused or not tried counts as not
  // accepted. Each element is written by one poster and read after the join, so plain bools will
  // do.
  std::unique_ptr<bool[]> accepted(new bool[kPosters * kJobsEach]());
  for (int i = 0; i < kPosters * kJobsEach; ++i) records[i].tally = &tally;

  Manager manager("Race", 3);
  ASSERT_EQ(manager.result(), 0);
  Family family(manager.get(), RecordRun, "race", RecordFlush);
  ASSERT_TRUE(family.registered());

  std::atomic<int> posted{0};
  std::atomic<int> postersDone{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = p * kJobsEach; i < (p + 1) * kJobsEach; ++i) {
        // A poster gives up at its first refusal. The rest of its slice stays marked unaccepted
        // and must show no call at all.
        if (Post(manager.get(), family.handle(), &records[i]) != 0) break;
        accepted[i] = true;
        posted.fetch_add(1);
      }
      postersDone.fetch_add(1);
    });
  }
  // Unregister once the posters are under way, not before.
  while (posted.load() < 1000 && postersDone.load() < kPosters) std::this_thread::yield();
  ASSERT_EQ(family.Unregister(), 0);
  for (std::thread& poster : posters) poster.join();

  long acceptedCount = 0;
  int wrong = 0;
  for (int i = 0; i < kPosters * kJobsEach; ++i) {
    int const calls = records[i].ran.load() + records[i].stopped.load();
    acceptedCount += accepted[i];
    // Works in both directions: an accepted job needs exactly one call, and a job whose post was
    // refused must have none.
    if (calls != (accepted[i] ? 1 : 0)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(tally.offWorker.load(), 0);
  EXPECT_EQ(flush_.calls.load(), 1);
  EXPECT_EQ(flush_.jobCallsBefore.load(), acceptedCount) << "flush came before a job's call";
}

// --- unregistration and destruction with jobs still queued ---

TEST_F(ThreadManagerTest, UnregisterStopsQueuedJobsOnWorkersThenFlushesOnItsCaller) {
  constexpr unsigned kWorkers = 3;
  constexpr int kQueued = 100;
  Tally tally("Queued-");
  flush_.tally = &tally;
  JobRecord records[kQueued];
  // One record shared by all probe posts, so its counters may rise above 1 and are compared with
  // the number of probes accepted.
  JobRecord probes;
  for (JobRecord& record : records) record.tally = &tally;
  probes.tally = &tally;

  Manager manager("Queued", kWorkers);
  ASSERT_EQ(manager.result(), 0);
  // The holding jobs get a family of their own, so that unregistering the other family does not
  // stop them or wait for them.
  Family gates(manager.get(), Gate::Hold, "gates");
  Family family(manager.get(), RecordRun, "queued", RecordFlush);
  ASSERT_TRUE(gates.registered() && family.registered());

  Gate gate;
  // One gate job per worker. Once all three are held, nothing posted afterwards can start, so the
  // 100 records are certain to be still queued when unregistration begins.
  for (unsigned i = 0; i < kWorkers; ++i) ASSERT_EQ(gate.Post(manager.get(), gates.handle()), 0);
  ASSERT_TRUE(gate.AwaitHolders(kWorkers)) << "every worker should hold a gate job";
  for (JobRecord& record : records) ASSERT_EQ(Post(manager.get(), family.handle(), &record), 0);

  int unregistered = -1;
  std::thread::id unregistering;
  // Needs its own thread: Unregister cannot return while the workers are held, and the gate is
  // opened from here. The two results are plain variables, read after the join.
  std::thread unregister([&] {
    unregistering = std::this_thread::get_id();
    unregistered = family.Unregister();
  });
  // Posts are refused from the moment the family is stopping.
  long probesAccepted = 0;
  // The first refused probe is the sign that unregistration has begun. The iteration limit ends
  // the loop if posts are never refused.
  for (long i = 0; i < 100000000 && Post(manager.get(), family.handle(), &probes) == 0; ++i) {
    ++probesAccepted;
    std::this_thread::yield();
  }
  EXPECT_EQ(flush_.calls.load(), 0) << "flushed while jobs were still queued";
  // Opened after the probing has ended. Any earlier, the freed workers could run queued jobs
  // normally, and the check below that none of them ran would fail.
  gate.Open();
  unregister.join();

  EXPECT_EQ(unregistered, 0);
  for (JobRecord& record : records) {
    EXPECT_EQ(record.ran.load(), 0);
    EXPECT_EQ(record.stopped.load(), 1);
  }
  EXPECT_EQ(probes.ran.load(), 0);
  EXPECT_EQ(probes.stopped.load(), probesAccepted);
  EXPECT_EQ(tally.offWorker.load(), 0) << "stopped functions run on workers";
  EXPECT_EQ(flush_.calls.load(), 1);
  // Probes accepted before the family began to stop count as well: with 5 of them the flush must
  // have seen 105 calls. Gate jobs do not report to this tally.
  EXPECT_EQ(flush_.jobCallsBefore.load(), kQueued + probesAccepted);
  EXPECT_EQ(flush_.thread, unregistering);
  EXPECT_EQ(gate.stopped(), 0);
}

// Same arrangement as the previous test, but the families are left registered and Destroy has to
// deal with them. The manager is a raw pointer because another thread destroys it while this one
// goes on posting.
TEST_F(ThreadManagerTest, DestroyStopsJobsOfFamiliesLeftRegistered) {
  constexpr unsigned kWorkers = 2;
  constexpr int kQueued = 50;
  Tally tally("Left-");
  flush_.tally = &tally;
  JobRecord records[kQueued];
  JobRecord probes;
  for (JobRecord& record : records) record.tally = &tally;
  probes.tally = &tally;
  // Taken before the manager exists, so the comparison at the end shows whether its workers are
  // gone.
  int const threadsBefore = pt::ProcessThreadCount();

  Gate gate;
  ThreadManager* manager = nullptr;
  ASSERT_EQ(ThreadManager::Create(&manager, "Left", kWorkers), 0);
  unsigned long gates = 0;
  unsigned long family = 0;
  ASSERT_EQ(
      manager->RegisterJobFamily(Gate::Hold, "gates", nullptr, System::JobPriorityLow, 0, &gates),
      0);
  ASSERT_EQ(manager->RegisterJobFamily(RecordRun, "left", RecordFlush, System::JobPriorityLow, 0,
                                       &family),
            0);
  for (unsigned i = 0; i < kWorkers; ++i) ASSERT_EQ(gate.Post(manager, gates), 0);
  ASSERT_TRUE(gate.AwaitHolders(kWorkers));
  for (JobRecord& record : records) ASSERT_EQ(Post(manager, family, &record), 0);

  std::thread destroy([manager] { manager->Destroy(); });
  // The manager lives on until the gate opens, so probing it is safe.
  long probesAccepted = 0;
  // A refusal here means that Destroy has begun stopping the families. The gate is still closed,
  // so the 50 queued jobs cannot have been run by then.
  for (long i = 0; i < 100000000 && Post(manager, family, &probes) == 0; ++i) {
    ++probesAccepted;
    std::this_thread::yield();
  }
  gate.Open();
  destroy.join();

  for (JobRecord& record : records) {
    EXPECT_EQ(record.ran.load(), 0);
    EXPECT_EQ(record.stopped.load(), 1);
  }
  EXPECT_EQ(probes.stopped.load(), probesAccepted);
  EXPECT_EQ(tally.offWorker.load(), 0);
  EXPECT_EQ(flush_.calls.load(), 0) << "Destroy does not flush";
  EXPECT_EQ(gate.stopped(), 0) << "running jobs end normally";
  EXPECT_EQ(pt::SettleProcessThreadCount(threadsBefore), threadsBefore);
}

// --- refusals ---

TEST_F(ThreadManagerTest, RefusedPostsTakeNothing) {
  Tally tally("Refuse-");
  JobRecord record;
  record.tally = &tally;
  Manager manager("Refuse", 2);
  ASSERT_EQ(manager.result(), 0);

  unsigned long gone = 0;
  {
    Family first(manager.get(), RecordRun, "first");
    ASSERT_TRUE(first.registered());
    // Saved before the scope ends, since leaving it unregisters the family and makes this handle
    // stale.
    gone = first.handle();
  }
  // Takes the slot the first family left; the first family's handle must stay dead.
  Family second(manager.get(), RecordRun, "second");
  ASSERT_TRUE(second.registered());
  EXPECT_NE(second.handle(), gone);

  struct Refusal {
    char const* what;
    unsigned long handle;
    void (*stopped)(void*);
    bool withData;
  };
  // Each case has one thing wrong and is otherwise a valid post, so a failure points at the check
  // that is missing.
  for (Refusal const& r : {Refusal{"handle 0", 0, RecordStopped, true},
                           Refusal{"handle never issued", ~0ul, RecordStopped, true},
                           Refusal{"unregistered family", gone, RecordStopped, true},
                           Refusal{"no stopped function", second.handle(), nullptr, true},
                           Refusal{"no job data", second.handle(), RecordStopped, false}}) {
    SCOPED_TRACE(r.what);
    void* data[2] = {&record, nullptr};
    EXPECT_NE(manager->PostJob(r.handle, r.stopped, r.withData ? data : nullptr, 0, 0), 0);
  }
  ASSERT_EQ(second.Unregister(), 0);
  EXPECT_NE(Post(manager.get(), second.handle(), &record), 0) << "after unregistration";
  // Destroyed before counting, so that a job accepted by mistake would have reached one of its
  // functions by now and be seen.
  manager.Destroy();
  EXPECT_EQ(record.ran.load() + record.stopped.load(), 0);
}

// Tries unregistration with one wrong detail at a time, then checks that the family survived: no
// flush, and a post is still accepted. Only then does the matching call succeed, and repeating it
// is refused.
TEST_F(ThreadManagerTest, UnregisterRefusesWhatItCannotMatch) {
  Tally tally("Match-");
  flush_.tally = &tally;
  JobRecord record;
  record.tally = &tally;
  Manager manager("Match", 1);
  ASSERT_EQ(manager.result(), 0);
  unsigned long family = 0;
  ASSERT_EQ(manager->RegisterJobFamily(RecordRun, "match", RecordFlush, System::JobPriorityHigh, 1,
                                       &family),
            0);
  EXPECT_NE(family, 0u);

  EXPECT_NE(manager->UnregisterJobFamily(Gate::Hold, "match", family), 0) << "other job function";
  EXPECT_NE(manager->UnregisterJobFamily(RecordRun, "match", 0), 0) << "handle 0";
  // This manager has a single family, so the next number cannot be the handle of another one.
  EXPECT_NE(manager->UnregisterJobFamily(RecordRun, "match", family + 1), 0) << "other handle";
  EXPECT_EQ(flush_.calls.load(), 0);
  EXPECT_EQ(Post(manager.get(), family, &record), 0) << "the family still works";

  EXPECT_EQ(manager->UnregisterJobFamily(RecordRun, "match", family), 0);
  EXPECT_NE(manager->UnregisterJobFamily(RecordRun, "match", family), 0) << "a second time";
  EXPECT_EQ(flush_.calls.load(), 1);
  EXPECT_EQ(record.ran.load() + record.stopped.load(), 1);
}

TEST_F(ThreadManagerTest, FamilyTableFillsAndFreesItsSlots) {
  Manager manager("Table", 1);
  ASSERT_EQ(manager.result(), 0);
  std::vector<std::unique_ptr<Family>> families;
  for (;;) {
    auto family = std::make_unique<Family>(manager.get(), RecordRun, "f");
    // The refused Family is simply dropped; as it never registered, its destructor unregisters
    // nothing.
    if (!family->registered()) break;
    families.push_back(std::move(family));
    ASSERT_LE(families.size(), 1024u) << "the table never fills";
  }
  EXPECT_EQ(families.size(), 64u);
  std::set<unsigned long> handles;
  for (auto const& family : families) handles.insert(family->handle());
  EXPECT_EQ(handles.size(), families.size()) << "handles are distinct";
  // Destroying the last Family unregisters it and frees one of the 64 slots, which the next
  // registration must be able to take.
  families.pop_back();
  Family again(manager.get(), RecordRun, "again");
  EXPECT_TRUE(again.registered());
}

// --- jobs and the pool ---

struct Chain {
  ThreadManager* manager = nullptr;
  unsigned long family = 0;
  std::atomic<int> remaining{0};
  std::atomic<int> stopped{0};
  // 0 means not tried yet, 1 that the manager refused as it should, -1 that it accepted.
  std::atomic<int> unregisterFromJob{0};
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;  // guarded by lock
};

void ChainStopped(void* chain) {
  static_cast<Chain*>(chain)->stopped.fetch_add(1);
}

// One link of a chain in which each job posts the next. Links do not overlap in their use of the
// chain: a link posts its successor as its last step and returns without touching the chain again,
// so the test-and-set above the post needs no lock.
void* ChainLink(void* arg) {
  auto* chain = static_cast<Chain*>(arg);
  if (chain->unregisterFromJob.load() == 0) {
    // Waiting for its own family from inside a job could never end: refused.
    chain->unregisterFromJob =
        chain->manager->UnregisterJobFamily(ChainLink, "chain", chain->family) != 0 ? 1 : -1;
  }
  // fetch_sub returns the value before the subtraction. Starting from 2000, the first link sees
  // 2000 and posts; the 2000th sees 1, posts nothing and reports the end.
  if (chain->remaining.fetch_sub(1) > 1) {
    // A refused post falls through and ends the chain early, so the test does not wait in vain;
    // remaining is then above 0 and the check for 0 fails.
    if (PostArg(chain->manager, chain->family, ChainStopped, chain) == 0) return nullptr;
  }
  std::lock_guard<std::mutex> guard(chain->lock);
  chain->finished = true;
  chain->done.notify_all();
  return nullptr;
}

TEST_F(ThreadManagerTest, JobsPostJobsAndCannotUnregisterTheirFamily) {
  Manager manager("Chain", 2);
  ASSERT_EQ(manager.result(), 0);
  Family family(manager.get(), ChainLink, "chain");
  ASSERT_TRUE(family.registered());
  Chain chain;
  chain.manager = manager.get();
  chain.family = family.handle();
  chain.remaining = 2000;
  ASSERT_EQ(PostArg(manager.get(), family.handle(), ChainStopped, &chain), 0);
  {
    std::unique_lock<std::mutex> lock(chain.lock);
    ASSERT_TRUE(chain.done.wait_for(lock, kPatience, [&] { return chain.finished; }));
  }
  EXPECT_EQ(chain.remaining.load(), 0);
  EXPECT_EQ(chain.stopped.load(), 0);
  EXPECT_EQ(chain.unregisterFromJob.load(), 1);
  // From outside a job the same call succeeds. It also waits for the last link to return before
  // the chain goes out of scope.
  EXPECT_EQ(family.Unregister(), 0);
}

// A job that waits for the job posted right after it.
struct Pair {
  std::mutex lock;
  std::condition_variable changed;
  bool secondRan = false;  // guarded by lock, as is the one below
  bool firstDone = false;
  bool firstSawSecond = false;
};

void* PairFirst(void* arg) {
  auto* pair = static_cast<Pair*>(arg);
  std::unique_lock<std::mutex> lock(pair->lock);
  // wait_for returns the predicate's value, so this is false when the time ran out without the
  // second job. Waiting releases the lock, which PairSecond needs to set its flag.
  pair->firstSawSecond = pair->changed.wait_for(lock, kPatience, [&] { return pair->secondRan; });
  pair->firstDone = true;
  pair->changed.notify_all();
  return nullptr;
}

void* PairSecond(void* arg) {
  auto* pair = static_cast<Pair*>(arg);
  std::lock_guard<std::mutex> guard(pair->lock);
  pair->secondRan = true;
  pair->changed.notify_all();
  return nullptr;
}

// Does nothing, but has to exist: PostJob refuses a post without a stopped function.
void PairStopped(void*) {}

class ThreadManagerWorkersTest : public ThreadManagerTest,
                                 public ::testing::WithParamInterface<unsigned> {};

TEST_P(ThreadManagerWorkersTest, NoJobWaitsBehindALongJobWhileAWorkerIsFree) {
  Manager manager("Pairs", GetParam());
  ASSERT_EQ(manager.result(), 0);
  Family firsts(manager.get(), PairFirst, "first");
  Family seconds(manager.get(), PairSecond, "second");
  ASSERT_TRUE(firsts.registered() && seconds.registered());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // A fresh pair on the stack for each round. The round ends after the first job is done, and
    // that job has by then seen the second one run, so neither still needs the flags.
    Pair pair;
    ASSERT_EQ(PostArg(manager.get(), firsts.handle(), PairStopped, &pair), 0);
    ASSERT_EQ(PostArg(manager.get(), seconds.handle(), PairStopped, &pair), 0);
    std::unique_lock<std::mutex> lock(pair.lock);
    ASSERT_TRUE(pair.changed.wait_for(lock, kPatience, [&] { return pair.firstDone; }));
    ASSERT_TRUE(pair.firstSawSecond);
  }
}

// Starts at 2 because a lone worker would be held by the first job, and the second could not run
// until that one gave up.
INSTANTIATE_TEST_SUITE_P(WorkerCounts, ThreadManagerWorkersTest, ::testing::Values(2u, 3u, 8u));

// Voluntary context switches of each thread whose name starts with `prefix`: how often it
// went to sleep.
std::map<std::string, long> SleepsByThread(std::string const& prefix) {
  std::map<std::string, long> sleeps;
  DIR* tasks = opendir("/proc/self/task");
  // No task directory gives an empty map, which the caller's check for three workers reports.
  if (tasks == nullptr) return sleeps;
  while (dirent* entry = readdir(tasks)) {
    std::string const task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    // An unreadable name, as when a thread ended after it was listed, stays empty and is skipped
    // here.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      // The match must be at the start of the line, because "nonvoluntary_ctxt_switches:" contains
      // the same text. The label is 24 characters long, and stol skips the blank space after it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps[name] = std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return sleeps;
}

void* CountRun(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return nullptr;
}
void CountStopped(void*) {}

// Short jobs posted one after another into a sleeping pool are all run by one worker: a post
// wakes the worker that slept last, or none while a worker that has just run a job still
// looks; the other workers sleep through the round instead of being woken in turn.
TEST_F(ThreadManagerTest, ShortJobsInSuccessionWakeOneWorker) {
#if VORN_TESTS_EMULATED
  GTEST_SKIP() << "an emulator's threads sleep on their own account";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the sleep counts say nothing about the pool";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "under a sanitizer the sleep counts say nothing about the pool";
#endif
#endif
  constexpr int kRounds = 40;
  constexpr int kJobsEach = 8;
  Manager manager("Quick", 3);
  ASSERT_EQ(manager.result(), 0);
  Family family(manager.get(), CountRun, "quick");
  ASSERT_TRUE(family.registered());
  // Workers name themselves once they run, which on a loaded machine can take a while.
  auto const named = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SleepsByThread("Quick-").size() < 3u && std::chrono::steady_clock::now() < named) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<int> done{0};
  // The median over the rounds of one attempt, so that a round in which the machine preempted
  // the worker between its job and its look does not count; a machine loaded throughout gets
  // three attempts.
  long wokenWorkers = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<long> roundWoken(kRounds, 0);
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // every worker asleep
      std::map<std::string, long> const before = SleepsByThread("Quick-");
      ASSERT_EQ(before.size(), 3u);
      for (int i = 0; i < kJobsEach; ++i) {
        int const target = done.load() + 1;
        ASSERT_EQ(PostArg(manager.get(), family.handle(), CountStopped, &done), 0);
        // Spins rather than sleeps, so the pause between two posts stays short and is not decided
        // by this thread's own wake-up.
        while (done.load() != target) {
        }
        // Time enough for the worker to fall asleep.
        auto const next = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < next) {
        }
      }
      // A woken worker's count rises when it goes back to sleep, so the last one is given time to
      // do so before the counts are read.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (auto const& [name, count] : SleepsByThread("Quick-")) {
        // Adds 1 for each worker whose count changed, however often it slept. Counts of 5, 7 and 9
        // that become 13, 7 and 9 make one woken worker.
        roundWoken[round] += count != before.at(name);
      }
    }
    auto const median = [](std::vector<long> values) {
      // Takes the values by copy because nth_element reorders them. With 40 rounds it picks index
      // 20, the upper of the two middle values.
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      return values[values.size() / 2];
    };
    wokenWorkers = median(roundWoken);
    // One good attempt is enough. Otherwise the median of the third attempt is the one checked
    // below.
    if (wokenWorkers == 1) break;
  }
  EXPECT_EQ(wokenWorkers, 1) << "posts wake the sleeping workers in turn";
}

// --- workers ---

struct NameCase {
  char const* manager;                 // the manager's name
  unsigned workers;                    // workers asked for
  std::vector<std::string> someNames;  // names some of its workers must carry
};

std::ostream& operator<<(std::ostream& out, NameCase const& c) {
  return out << c.manager << " x " << c.workers;
}

class WorkerNameTest : public ThreadManagerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WorkerNameTest, WorkersAreNamedAfterTheManagerAndCounted) {
  NameCase const& c = GetParam();
  // A manager asked for 0 workers is expected to start one.
  unsigned const workers = c.workers == 0 ? 1 : c.workers;
  int const threadsBefore = pt::ProcessThreadCount();
  std::set<std::string> names;
  {
    Manager manager(c.manager, c.workers);
    ASSERT_EQ(manager.result(), 0);
    // Checked straight after construction: the workers exist as soon as Create returns, and the
    // manager starts no thread besides them.
    EXPECT_EQ(pt::ProcessThreadCount(), threadsBefore + static_cast<int>(workers));
    Family gates(manager.get(), Gate::Hold, "gates");
    ASSERT_TRUE(gates.registered());
    Gate gate;
    for (unsigned i = 0; i < workers; ++i) ASSERT_EQ(gate.Post(manager.get(), gates.handle()), 0);
    // Each holder keeps its worker, so all of them must have taken one.
    ASSERT_TRUE(gate.AwaitHolders(static_cast<int>(workers)));
    names = gate.HolderNames();
  }
  // A set keeps distinct names, so two workers sharing a name would make it smaller than the
  // worker count.
  EXPECT_EQ(names.size(), workers);
  for (std::string const& name : names) EXPECT_LE(name.size(), 15u) << name;
  for (std::string const& name : c.someNames) EXPECT_EQ(names.count(name), 1u) << name;
  EXPECT_EQ(pt::SettleProcessThreadCount(threadsBefore), threadsBefore);
}

// The long name is cut to make room for the index, not the other way round. Within 15 characters,
// "-9" leaves 13 for the name and "-11" leaves 12, so one manager's workers can carry prefixes of
// different length.
INSTANTIATE_TEST_SUITE_P(
    Names, WorkerNameTest,
    ::testing::Values(NameCase{"VornImpl", 3, {"VornImpl-0", "VornImpl-1", "VornImpl-2"}},
                      NameCase{"AVeryLongManagerName", 2, {"AVeryLongMana-0", "AVeryLongMana-1"}},
                      NameCase{"AVeryLongManagerName", 12, {"AVeryLongMana-9", "AVeryLongMan-11"}},
                      NameCase{"Zero", 0, {"Zero-0"}}));

TEST_F(ThreadManagerTest, CreateRefusesWhatItCannotStart) {
  ThreadManager* manager = nullptr;
  EXPECT_NE(ThreadManager::Create(nullptr, "none", 1), 0);
  EXPECT_NE(ThreadManager::Create(&manager, "many", 100000), 0);
  // A failed Create must leave the caller's pointer null, so there is nothing to destroy.
  EXPECT_EQ(manager, nullptr);
}

}  // namespace
