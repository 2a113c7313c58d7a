// SPDX-License-Identifier: Apache-2.0
#include "reporters.h"

#include <cstdio>

#include "format.h"

namespace vornctl {

// The padded number, dot and space take four columns, the indent that Note and Failed use.
void DemoReporter::Begin(int number, const Step& step) {
  std::printf("%2d. %s\n", number, step.title);
}

void DemoReporter::Note(const std::string& line) {
  std::printf("    %s\n", line.c_str());
}

// Silent, because the step's notes have already told what happened.
void DemoReporter::Passed(int, const Step&) {}

void DemoReporter::Failed(int number, const Step& step, const std::string& why) {
  std::printf("    FAILED: %s\n", why.c_str());
  // Only the first failure is kept for the closing line: the final release step runs even after a
  // failure and may fail too, which must not hide the cause.
  if (firstFailure_.empty()) {
    firstFailure_ = Format("step %d (%s): %s", number, step.name, why.c_str());
  }
}

void DemoReporter::Skipped(int, const Step&) {}

void DemoReporter::Finished(int passed, int failed, int skipped) {
  if (failed == 0) {
    std::printf("All %d steps did what they must.\n", passed);
    return;
  }
  std::printf("The demo failed at %s\n(%d passed, %d failed, %d skipped)\n", firstFailure_.c_str(),
              passed, failed, skipped);
}

// Prints nothing until the verdict is known, which keeps each step to a single line.
void SelftestReporter::Begin(int, const Step&) {}

void SelftestReporter::Note(const std::string&) {}

void SelftestReporter::Passed(int, const Step& step) {
  std::printf("ok   %s\n", step.name);
}

void SelftestReporter::Failed(int, const Step& step, const std::string& why) {
  std::printf("FAIL %s: %s\n", step.name, why.c_str());
}

void SelftestReporter::Skipped(int, const Step& step) {
  std::printf("skip %s\n", step.name);
}

// Skipped steps do not affect the verdict; only a failure turns it to FAIL.
void SelftestReporter::Finished(int passed, int failed, int skipped) {
  std::printf("%s: %d passed, %d failed, %d skipped\n", failed ? "FAIL" : "PASS", passed, failed,
              skipped);
}

}  // namespace vornctl
