// SPDX-License-Identifier: Apache-2.0
// The checks shared by `vornctl demo` and `vornctl selftest`: one table of steps that drive
// the public interface end to end, run by RunSteps and shown by a Reporter.
//
// Steps run in table order on the calling thread. After a failure the remaining steps are
// skipped, except those marked `always` (the cleanup), which run regardless.
#pragma once

#include <string>
#include <vector>

namespace vornctl {

struct Fixture;
class Narration;

struct Step {
  const char* name;                                     // short label, e.g. "create"
  const char* title;                                    // one-line heading for the narrated run
  bool (*run)(Fixture& fixture, Narration& narration);  // false once Fail was called
  bool always;                                          // runs even after an earlier step failed
};

const std::vector<Step>& Steps();

// Receives the progress of a run. Calls come from the thread that runs the steps.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Begin(int number, const Step& step) = 0;
  virtual void Note(const std::string& line) = 0;
  virtual void Passed(int number, const Step& step) = 0;
  virtual void Failed(int number, const Step& step, const std::string& why) = 0;
  virtual void Skipped(int number, const Step& step) = 0;
  virtual void Finished(int passed, int failed, int skipped) = 0;
};

// What a step says while it runs: notes for the narrated run, and why it failed.
class Narration {
 public:
  explicit Narration(Reporter& reporter) : reporter_(reporter) {}
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Records why the step failed (the first reason wins) and returns false.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& why() const { return why_; }
  // The step found nothing to do (a cleanup after a run that opened nothing): it is
  // reported as skipped, not passed.
  bool NothingToDo() {
    nothingToDo_ = true;
    return true;
  }
  bool nothingToDo() const { return nothingToDo_; }

 private:
  Reporter& reporter_;
  std::string why_;
  bool nothingToDo_ = false;
};

// Runs every step; true when none failed. `command` is the vornctl command that runs them,
// for the hint given when there is no device.
bool RunSteps(Reporter& reporter, const char* command);

}  // namespace vornctl
