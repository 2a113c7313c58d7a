// SPDX-License-Identifier: Apache-2.0
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vornctl {

int ShowState(const char* path) {
  FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    const int err = errno;
    std::fprintf(stderr,
                 "vornctl state: cannot read %s: %s (the kernel module's debugfs listing: it "
                 "needs the module loaded, debugfs mounted and root)\n",
                 path, std::strerror(err));
    return 1;
  }
  char buf[4096];
  bool ok = true;
  // fread returns 0 both at end of file and on an error, so the ferror check after the loop tells
  // them apart.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
    // A short write does not stop the copy; it only makes the result 1.
    if (std::fwrite(buf, 1, n, stdout) != n) ok = false;
  }
  if (std::ferror(in)) {
    std::fprintf(stderr, "vornctl state: reading %s failed\n", path);
    ok = false;
  }
  std::fclose(in);
  // stdout may still hold buffered bytes, so a write error can first show up in this flush.
  return ok && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vornctl
