// SPDX-License-Identifier: Apache-2.0
// Tracked allocation of the platform's OS-services library.
//
// The extra arguments are a tag pair, a source file and a line (the library passes 0, 0,
// null, 0). A failed allocation returns null and never throws. Blocks are freed with the
// standard operator delete and operator delete[] of the matching form.
#pragma once

#include <cstddef>

void* operator new(std::size_t size, int tag, int pool, char const* file,
                   unsigned int line) noexcept;
void* operator new[](std::size_t size, int tag, int pool, char const* file,
                     unsigned int line) noexcept;
// Matching placement deletes, used by the language only when a constructor throws.
void operator delete(void* block, int tag, int pool, char const* file, unsigned int line) noexcept;
void operator delete[](void* block, int tag, int pool, char const* file,
                       unsigned int line) noexcept;
