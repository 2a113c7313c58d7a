// SPDX-License-Identifier: Apache-2.0
// Description: an unmodified program gets the model through LD_PRELOAD and meets driver
// behaviour; without it, opening the device fails with ENOENT as on a machine without the
// driver.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "model_device.h"

extern char** environ;

namespace vorn_model_test {
namespace {

// The probe's exit status, run with LD_PRELOAD set to `preload` (unset when empty).
int RunProbe(const std::string& preload) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.emplace_back(*e);
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char probe[] = VORN_MODEL_PROBE;
  char* argv[] = {probe, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, probe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

TEST(PreloadTest, WithoutTheModelTheDeviceIsMissing) {
  struct stat st;
  if (stat(kDevicePath, &st) == 0) GTEST_SKIP() << "this machine has a real vorn device node";
  EXPECT_EQ(RunProbe(""), 3);
}

TEST(PreloadTest, PreloadedModelServesAnUnmodifiedProgram) {
  // A shared sanitizer runtime must precede everything else the program loads.
  std::string preload = VORN_MODEL_SANITIZER_RUNTIME;
  if (!preload.empty()) preload += ":";
  preload += VORN_MODEL_LIBRARY;
  EXPECT_EQ(RunProbe(preload), 0);
}

}  // namespace
}  // namespace vorn_model_test
