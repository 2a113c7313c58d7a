// SPDX-License-Identifier: Apache-2.0
// printf-style formatting into a std::string, for the tool's messages.
#pragma once

#include <cstdarg>
#include <string>

namespace vornctl {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace vornctl
