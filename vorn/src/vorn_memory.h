// SPDX-License-Identifier: Apache-2.0
// Every block of the library comes from the platform's tracked allocation, which returns null
// rather than throwing; callers test the result.
#pragma once

#include "system/tracked_memory.h"

#define VORN_NEW new (0, 0, nullptr, 0)
