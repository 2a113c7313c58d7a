// SPDX-License-Identifier: Apache-2.0
// The two ways of showing a run of the steps: narrated for people (`vornctl demo`) and one
// line per step for machines and devices (`vornctl selftest`). Both write to stdout.
#pragma once

#include <string>

#include "steps.h"

namespace vornctl {

class DemoReporter : public Reporter {
 public:
  void Begin(int number, const Step& step) override;
  void Note(const std::string& line) override;
  void Passed(int number, const Step& step) override;
  void Failed(int number, const Step& step, const std::string& why) override;
  void Skipped(int number, const Step& step) override;
  void Finished(int passed, int failed, int skipped) override;

 private:
  std::string firstFailure_;
};

class SelftestReporter : public Reporter {
 public:
  void Begin(int number, const Step& step) override;
  void Note(const std::string& line) override;
  void Passed(int number, const Step& step) override;
  void Failed(int number, const Step& step, const std::string& why) override;
  void Skipped(int number, const Step& step) override;
  void Finished(int passed, int failed, int skipped) override;
};

}  // namespace vornctl
