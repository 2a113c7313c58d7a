// SPDX-License-Identifier: Apache-2.0
#include "device_hint.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// The build names the install's library folder; a build that does not (Android.bp) uses lib.
#ifndef VORN_INSTALL_LIBDIR
#define VORN_INSTALL_LIBDIR "lib"
#endif

namespace vornctl {

namespace {

constexpr char kModel[] = "libvorn_model.so";

// The folder this program runs from, or empty.
std::string OwnFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return path;
}

// The model beside an installed vornctl (<prefix>/bin, <prefix>/<libdir>/vorn) or beside one
// in its build tree (tools/, driver_model/); empty when neither is there.
std::string FindModel() {
  const std::string folder = OwnFolder();
  if (folder.empty()) return "";
  const std::string candidates[] = {
      folder + "/../" VORN_INSTALL_LIBDIR "/vorn/" + kModel,
      folder + "/../driver_model/" + kModel,
  };
  for (const std::string& candidate : candidates) {
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  return "";
}

}  // namespace

void HintWhenNoDevice(const char* command) {
  const int saved = errno;
  if (saved == ENOENT) {
    const std::string model = FindModel();
    std::fprintf(
        stderr,
        "vornctl: there is no /dev/vorn_device here. To run against the driver model:\n"
        "  LD_PRELOAD=%s vornctl %s\n",
        model.empty() ? "<prefix>/" VORN_INSTALL_LIBDIR "/vorn/libvorn_model.so" : model.c_str(),
        command);
  }
  errno = saved;
}

}  // namespace vornctl
