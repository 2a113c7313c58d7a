// SPDX-License-Identifier: Apache-2.0
// Log lines of the library: "<level><group> <file>:<line> <function>() <message>".
//
// The group's bit is tested in the level's mask before anything of the line is computed, its
// arguments included. The mask is read relaxed: it may change while other threads log.
#pragma once

#include "system/log.h"

#define VORN_LOG_STR2_(x) #x
#define VORN_LOG_STR_(x) VORN_LOG_STR2_(x)

#define VORN_LOG_LEVEL_ERROR 1
#define VORN_LOG_LEVEL_WARN 2
#define VORN_LOG_LEVEL_VERB 5
#define VORN_LOG_TAG_ERROR "[ERROR]"
#define VORN_LOG_TAG_WARN "[ WARN]"
#define VORN_LOG_TAG_VERB "[ VERB]"

#define VORN_GROUP_CORE_BIT 0x2u
#define VORN_GROUP_CORE_TAG "[CORE   ]"
#define VORN_GROUP_IMPL_BIT 0x8u
#define VORN_GROUP_IMPL_TAG "[IMPL   ]"

#define VORN_LOG_ON_(level, bit) \
  ((__atomic_load_n(&System::g_logInfo.levelMask[level], __ATOMIC_RELAXED) & (bit)) != 0)

#define VORN_LOG_(level, tag, bit, group, fn, fmt, ...)                                       \
  do {                                                                                        \
    if (__builtin_expect(VORN_LOG_ON_(level, bit), 0)) {                                      \
      System::Log::LogSystem(level, tag "%s %s:" VORN_LOG_STR_(__LINE__) " %s() " fmt, group, \
                             System::Log::GetFileName(__FILE__), fn, ##__VA_ARGS__);          \
    }                                                                                         \
  } while (0)

#define VORN_CORE_(lvl, fn, fmt, ...)                                                           \
  VORN_LOG_(VORN_LOG_LEVEL_##lvl, VORN_LOG_TAG_##lvl, VORN_GROUP_CORE_BIT, VORN_GROUP_CORE_TAG, \
            fn, fmt, ##__VA_ARGS__)
#define VORN_IMPL_(lvl, fn, fmt, ...)                                                           \
  VORN_LOG_(VORN_LOG_LEVEL_##lvl, VORN_LOG_TAG_##lvl, VORN_GROUP_IMPL_BIT, VORN_GROUP_IMPL_TAG, \
            fn, fmt, ##__VA_ARGS__)

// Client core group. The _OF forms name the operation a helper performs a step of, so that
// the line shows the operation rather than the helper.
#define CORE_ERROR(fmt, ...) VORN_CORE_(ERROR, __func__, fmt, ##__VA_ARGS__)
#define CORE_WARN(fmt, ...) VORN_CORE_(WARN, __func__, fmt, ##__VA_ARGS__)
#define CORE_VERB(fmt, ...) VORN_CORE_(VERB, __func__, fmt, ##__VA_ARGS__)
#define CORE_ERROR_OF(op, fmt, ...) VORN_CORE_(ERROR, #op, fmt, ##__VA_ARGS__)
#define CORE_VERB_OF(op, fmt, ...) VORN_CORE_(VERB, #op, fmt, ##__VA_ARGS__)

// Driver access layer group.
#define IMPL_ERROR(fmt, ...) VORN_IMPL_(ERROR, __func__, fmt, ##__VA_ARGS__)
#define IMPL_WARN(fmt, ...) VORN_IMPL_(WARN, __func__, fmt, ##__VA_ARGS__)
#define IMPL_VERB(fmt, ...) VORN_IMPL_(VERB, __func__, fmt, ##__VA_ARGS__)
#define IMPL_ERROR_OF(op, fmt, ...) VORN_IMPL_(ERROR, #op, fmt, ##__VA_ARGS__)
#define IMPL_WARN_OF(op, fmt, ...) VORN_IMPL_(WARN, #op, fmt, ##__VA_ARGS__)
#define IMPL_VERB_OF(op, fmt, ...) VORN_IMPL_(VERB, #op, fmt, ##__VA_ARGS__)
