// SPDX-License-Identifier: Apache-2.0
// Description: an unmodified program gets the model through LD_PRELOAD and meets driver
// behaviour; without it, opening the device fails with ENOENT as on a machine without the
// driver.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver_device.h"

extern char** environ;

namespace vorn_driver_test {
namespace {

// The words of the emulator that runs target programs on this host; none for a native build.
std::vector<std::string> EmulatorWords() {
  std::vector<std::string> words;
  std::istringstream in(VORN_TARGET_EMULATOR);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The probe's exit status, run with LD_PRELOAD set to `preload` (unset when empty).
int RunProbe(const std::string& preload) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<std::string> args = EmulatorWords();
  if (!preload.empty()) {
    // qemu-user hands -E settings to the target program only; the host's loader would
    // refuse a preload of the target's architecture.
    if (args.empty()) {
      env.push_back("LD_PRELOAD=" + preload);
    } else {
      args.push_back("-E");
      args.push_back("LD_PRELOAD=" + preload);
    }
  }
  args.push_back(VORN_MODEL_PROBE);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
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
}  // namespace vorn_driver_test
