// SPDX-License-Identifier: Apache-2.0
#include "format.h"

#include <cstdio>

namespace vornctl {

std::string FormatV(const char* format, va_list args) {
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  // With no buffer vsnprintf only counts, without the terminator; a negative result (an error)
  // yields an empty string.
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace vornctl
