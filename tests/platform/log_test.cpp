// SPDX-License-Identifier: Apache-2.0
// Description: log lines as the library's helper writes them through LogSystem, gating by
// level and group (arguments of a gated line are not evaluated), file names, long lines, and
// whole lines on the default sink when many threads log at once, and a sink of the
// application's own, set and replaced while threads log.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform_test_support.h"
#include "stderr_redirect.h"
#include "system/log.h"
#include "vorn_log.h"

namespace {

namespace pt = platform_testing;
using platform_test::ControlsTest;

// Each emits "value 42" at one level and group and returns the line of the log call.
int EmitCoreError() {
  int const line = __LINE__ + 1;
  CORE_ERROR("value %d", 42);
  return line;
}
int EmitCoreWarn() {
  int const line = __LINE__ + 1;
  CORE_WARN("value %d", 42);
  return line;
}
int EmitCoreVerb() {
  int const line = __LINE__ + 1;
  CORE_VERB("value %d", 42);
  return line;
}
int EmitImplError() {
  int const line = __LINE__ + 1;
  IMPL_ERROR("value %d", 42);
  return line;
}
int EmitImplWarn() {
  int const line = __LINE__ + 1;
  IMPL_WARN("value %d", 42);
  return line;
}
int EmitImplVerb() {
  int const line = __LINE__ + 1;
  IMPL_VERB("value %d", 42);
  return line;
}

struct LineCase {
  char const* function;  // the emitting function, as the line names it
  int (*emit)();
  unsigned level;    // the level it logs at
  uint32_t group;    // its group's bit
  char const* tags;  // the level and group tags that open the line
};

std::ostream& operator<<(std::ostream& out, LineCase const& c) {
  return out << c.function;
}

class LogLineTest : public ControlsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineTest, WrittenOnlyWhenItsGroupIsOnAtItsLevel) {
  LineCase const& c = GetParam();
  uint32_t const otherGroup = c.group == pt::kGroupCore ? pt::kGroupImpl : pt::kGroupCore;
  vorn_test::LogCapture capture(false);

  pt::EnableAllLogs();
  pt::SetLogMask(c.level, otherGroup);
  c.emit();
  EXPECT_TRUE(capture.Take().empty()) << "group bit clear";

  pt::DisableAllLogs();
  pt::SetLogMask(c.level, c.group);
  int const line = c.emit();
  std::vector<std::string> lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(c.tags) + " log_test.cpp:" + std::to_string(line) + " " +
                          c.function + "() value 42");
}

INSTANTIATE_TEST_SUITE_P(
    AllLevelsAndGroups, LogLineTest,
    ::testing::Values(
        LineCase{"EmitCoreError", EmitCoreError, pt::kLevelError, pt::kGroupCore,
                 "[ERROR][CORE   ]"},
        LineCase{"EmitCoreWarn", EmitCoreWarn, pt::kLevelWarn, pt::kGroupCore, "[ WARN][CORE   ]"},
        LineCase{"EmitCoreVerb", EmitCoreVerb, pt::kLevelVerb, pt::kGroupCore, "[ VERB][CORE   ]"},
        LineCase{"EmitImplError", EmitImplError, pt::kLevelError, pt::kGroupImpl,
                 "[ERROR][IMPL   ]"},
        LineCase{"EmitImplWarn", EmitImplWarn, pt::kLevelWarn, pt::kGroupImpl, "[ WARN][IMPL   ]"},
        LineCase{"EmitImplVerb", EmitImplVerb, pt::kLevelVerb, pt::kGroupImpl, "[ VERB][IMPL   ]"}),
    [](::testing::TestParamInfo<LineCase> const& info) { return info.param.function; });

using LogTest = ControlsTest;

TEST_F(LogTest, GatedLineDoesNotEvaluateItsArguments) {
  vorn_test::LogCapture capture(false);
  int evaluated = 0;
  pt::SetLogMask(pt::kLevelVerb, pt::kGroupImpl);
  CORE_VERB("count %d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.Take().empty());

  pt::SetLogMask(pt::kLevelVerb, pt::kGroupCore);
  CORE_VERB("count %d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  std::vector<std::string> lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("count 1"), std::string::npos) << lines[0];
}

TEST_F(LogTest, DefaultMasksShowErrorsAndWarningsOfBothGroups) {
  if (std::getenv("PLATFORM_LOG_MASKS") != nullptr) {
    GTEST_SKIP() << "PLATFORM_LOG_MASKS is set, so the masks are not the defaults";
  }
  EXPECT_EQ(pt::GetLogMask(pt::kLevelError), pt::kGroupCore | pt::kGroupImpl);
  EXPECT_EQ(pt::GetLogMask(pt::kLevelWarn), pt::kGroupCore | pt::kGroupImpl);
  EXPECT_EQ(pt::GetLogMask(pt::kLevelVerb), 0u);
  // The record the library reads: one mask per level at byte offset 4 x level.
  auto const* bytes = reinterpret_cast<unsigned char const*>(&System::g_logInfo);
  pt::SetLogMask(pt::kLevelVerb, 0x12345678);
  uint32_t atOffset;
  std::memcpy(&atOffset, bytes + 4 * pt::kLevelVerb, sizeof atOffset);
  EXPECT_EQ(atOffset, 0x12345678u);
}

TEST(LogFileNameTest, IsTheTextAfterTheLastSlash) {
  struct Case {
    char const* path;
    char const* name;
  };
  for (Case const& c : {Case{"vorn/src/vornimpl/vorn_session.cpp", "vorn_session.cpp"},
                        Case{"/abs/file.h", "file.h"}, Case{"plain.cpp", "plain.cpp"},
                        Case{"dir/", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(System::Log::GetFileName(c.path), c.name);
  }
  EXPECT_STREQ(System::Log::GetFileName(nullptr), "");
}

TEST_F(LogTest, LongLineIsCutAndUnformattableLineIsDropped) {
  vorn_test::LogCapture capture(false);
  std::string const longText(20000, 'x');
  System::Log::LogSystem(pt::kLevelError, "%s", longText.c_str());
  // In the C locale this wide character has no multibyte form, so formatting fails.
  wchar_t const unconvertible[] = {static_cast<wchar_t>(0x100), 0};
  System::Log::LogSystem(pt::kLevelError, "%ls", unconvertible);
  System::Log::LogSystem(pt::kLevelError, "ends with newline\n");

  std::vector<std::string> lines = capture.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GT(lines[0].size(), 0u);
  EXPECT_LT(lines[0].size(), longText.size());
  EXPECT_EQ(lines[0], longText.substr(0, lines[0].size()));
  EXPECT_EQ(lines[1], "ends with newline");
}

// Points stderr at an in-memory file for its lifetime.
class StderrToMemory {
 public:
  StderrToMemory() : file_(Appending(memfd_create("log_sink", 0))), redirect_(file_) {}
  ~StderrToMemory() {
    if (file_ >= 0) close(file_);
  }
  StderrToMemory(StderrToMemory const&) = delete;
  StderrToMemory& operator=(StderrToMemory const&) = delete;

  bool ok() const { return file_ >= 0 && redirect_.ok(); }
  std::string Contents() const {
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(file_, chunk, sizeof chunk, offset)) > 0; offset += n) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  // Appending makes each write land whole after the previous one, as on a pipe.
  static int Appending(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFL, O_APPEND);
    return fd;
  }

  int file_;
  vorn_test::StderrRedirect redirect_;
};

TEST_F(LogTest, ConcurrentLinesReachStderrWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  std::string const payload(700, 'p');
  pt::SetLogMask(pt::kLevelError, pt::kGroupCore);
  std::string text;
  {
    StderrToMemory sink;
    ASSERT_TRUE(sink.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLinesPerThread; ++i) CORE_ERROR("t%d i%d %s", t, i, payload.c_str());
      });
    }
    for (std::thread& thread : threads) thread.join();
    text = sink.Contents();
  }

  std::vector<int> seen(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string const line = text.substr(start, end - start);
    ++lines;
    int t = -1;
    int i = -1;
    std::size_t const body = line.find(" t");
    ASSERT_NE(body, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + body, " t%d i%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, seen[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(line.compare(0, 17, "[ERROR][CORE   ] "), 0) << line;
    EXPECT_EQ(line.substr(line.size() - payload.size()), payload);
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a newline";
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

// A caller reads errno after a failure it has just logged: the line must not change it, not
// even when stderr cannot take it.
TEST_F(LogTest, LineLeavesErrnoAsItFoundIt) {
  int const full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  int after = 0;
  {
    vorn_test::StderrRedirect toFull(full);
    close(full);
    ASSERT_TRUE(toFull.ok());
    pt::SetLogMask(pt::kLevelError, pt::kGroupCore);
    errno = ENOENT;
    CORE_ERROR("value %d", 42);
    after = errno;
  }
  EXPECT_EQ(after, ENOENT);
}

// Keeps what its sink was handed.
struct SinkRecord {
  std::vector<int> levels;
  std::vector<std::string> lines;
};

void RecordingSink(int level, char const* line, void* context) {
  auto* record = static_cast<SinkRecord*>(context);
  record->levels.push_back(level);
  record->lines.emplace_back(line);
  errno = EIO;  // the caller's errno must survive a sink that changes it
}

TEST_F(LogTest, SinkGetsEachWholeLineAndNullRestoresStderr) {
  std::string const longText(5000, 'y');
  SinkRecord record;
  std::string onStderr;
  {
    StderrToMemory stderrFile;
    ASSERT_TRUE(stderrFile.ok());
    System::Log::SetSink(RecordingSink, &record);
    errno = ENOENT;
    System::Log::LogSystem(pt::kLevelWarn, "value %d", 42);
    EXPECT_EQ(errno, ENOENT);
    System::Log::LogSystem(pt::kLevelError, "ends with newline\n");
    System::Log::LogSystem(pt::kLevelVerb, "%s", longText.c_str());
    System::Log::SetSink(nullptr, &record);
    System::Log::LogSystem(pt::kLevelError, "back on stderr");
    onStderr = stderrFile.Contents();
  }
  EXPECT_EQ(onStderr, "back on stderr\n");
  ASSERT_EQ(record.lines.size(), 3u);
  EXPECT_EQ(record.levels, (std::vector<int>{2, 1, 5}));
  EXPECT_EQ(record.lines[0], "value 42");
  EXPECT_EQ(record.lines[1], "ends with newline");
  // Cut as on stderr, but without the newline that stderr's copy would end with.
  EXPECT_GT(record.lines[2].size(), 1000u);
  EXPECT_EQ(record.lines[2], longText.substr(0, record.lines[2].size()));
}

// One of the sinks the switcher below puts in place. A call must arrive with this sink's own
// context, carry a whole line, and have returned before SetSink has replaced this sink.
struct RaceSink {
  std::atomic<bool> current{false};
  std::atomic<long> lines{0};
  std::atomic<long> faults{0};
};

void RaceSinkCall(int level, char const* line, void* context) {
  auto* sink = static_cast<RaceSink*>(context);
  int t = -1;
  int i = -1;
  int payload = 0;
  bool const whole = level == 1 && std::sscanf(line, "t%d i%d %n", &t, &i, &payload) == 2 &&
                     std::strlen(line + payload) == 600 && std::strspn(line + payload, "q") == 600;
  if (!whole || !sink->current.load()) sink->faults.fetch_add(1);
  // Stays in the call a little, so that a SetSink that did not wait would return meanwhile.
  std::this_thread::yield();
  if (!sink->current.load()) sink->faults.fetch_add(1);
  sink->lines.fetch_add(1);
}

TEST_F(LogTest, SinkReplacedWhileThreadsLogSeesOnlyWholeLinesOfItsOwnTurn) {
  constexpr int kWriters = 4;
  constexpr int kLinesPerWriter = 3000;
  // Writers keep writing until the sink has changed this often, however the threads are
  // scheduled, so the race is run on a loaded machine too.
  constexpr long kMinSwitches = 30;
  std::string const payload(600, 'q');
  RaceSink sinks[2];
  std::atomic<int> writersDone{0};
  std::atomic<long> switches{0};
  std::atomic<long> written{0};
  std::string onStderr;
  {
    StderrToMemory stderrFile;
    ASSERT_TRUE(stderrFile.ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([t, &payload, &writersDone, &switches, &written] {
        for (int i = 0; i < kLinesPerWriter || switches.load() < kMinSwitches; ++i) {
          System::Log::LogSystem(pt::kLevelError, "t%d i%d %s", t, i, payload.c_str());
          written.fetch_add(1);
        }
        writersDone.fetch_add(1);
      });
    }
    // Turns of sink 0, sink 1 and stderr; a sink is current only while SetSink has it in place.
    for (long turn = 0; writersDone.load() < kWriters; turn = switches.fetch_add(1) + 1) {
      RaceSink* next = turn % 3 < 2 ? &sinks[turn % 3] : nullptr;
      if (next != nullptr) next->current.store(true);
      System::Log::SetSink(next != nullptr ? RaceSinkCall : nullptr, next);
      for (RaceSink& other : sinks) {
        if (&other != next) other.current.store(false);
      }
      std::this_thread::yield();
    }
    for (std::thread& writer : writers) writer.join();
    System::Log::SetSink(nullptr, nullptr);
    onStderr = stderrFile.Contents();
  }

  EXPECT_EQ(sinks[0].faults.load() + sinks[1].faults.load(), 0);
  long stderrLines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = onStderr.find('\n', start)) != std::string::npos; start = end + 1) {
    ++stderrLines;
    EXPECT_EQ(onStderr.compare(end - payload.size(), payload.size(), payload), 0);
  }
  EXPECT_EQ(start, onStderr.size()) << "every stderr line ends with its newline";
  EXPECT_EQ(sinks[0].lines.load() + sinks[1].lines.load() + stderrLines, written.load())
      << "each line reaches exactly one sink";
  EXPECT_GE(switches.load(), kMinSwitches) << "the sink changed while lines were written";
}

// Holds each call until released.
struct HeldSink {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

void HoldingSink(int, char const*, void* context) {
  auto* held = static_cast<HeldSink*>(context);
  held->entered = true;
  while (!held->released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Forked while one thread is inside a sink and another waits in SetSink for it, a child has
// neither thread: it must still be able to log and to set a sink of its own.
TEST_F(LogTest, ChildForkedWhileASinkIsReplacedCanLogAndSetASink) {
  HeldSink held;
  System::Log::SetSink(HoldingSink, &held);
  std::thread writer([] { System::Log::LogSystem(pt::kLevelError, "held"); });
  while (!held.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> replaced{false};
  std::thread setter([&replaced] {
    System::Log::SetSink(nullptr, nullptr);
    replaced = true;
  });
  // Long enough for the setter to be waiting for the held call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(replaced);
  pid_t const child = fork();
  if (child == 0) {
    alarm(10);
    System::Log::SetSink(nullptr, nullptr);
    System::Log::LogSystem(pt::kLevelError, "from the child");
    _exit(0);
  }
  held.released = true;
  writer.join();
  setter.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child hung or failed: status " << status;
}

}  // namespace
