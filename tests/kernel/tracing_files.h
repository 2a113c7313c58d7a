// SPDX-License-Identifier: Apache-2.0
// The kernel's tracing and debugfs files as the guest tests read and write them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorn_kernel_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The tracing directory that has events/GROUP, wherever this kernel mounts it; empty when none.
inline std::string TracingDir(const std::string& group) {
  for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    if (access((std::string(dir) + "/events/" + group).c_str(), F_OK) == 0) return dir;
  }
  return "";
}

}  // namespace vorn_kernel_test
