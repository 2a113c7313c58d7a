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
#define VORN_LOG_TAG_1 "[ERROR]"
#define VORN_LOG_TAG_2 "[ WARN]"
#define VORN_LOG_TAG_5 "[ VERB]"

#define VORN_GROUP_CORE_BIT 0x2u
#define VORN_GROUP_CORE_TAG "[CORE   ]"
#define VORN_GROUP_IMPL_BIT 0x8u
#define VORN_GROUP_IMPL_TAG "[IMPL   ]"

#define VORN_LOG_ON_(level, bit) \
  ((__atomic_load_n(&System::g_logInfo.levelMask[level], __ATOMIC_RELAXED) & (bit)) != 0)

#define VORN_LOG_(level, tag, bit, group, fmt, ...)                                           \
  do {                                                                                        \
    if (__builtin_expect(VORN_LOG_ON_(level, bit), 0)) {                                      \
      System::Log::LogSystem(level, tag "%s %s:" VORN_LOG_STR_(__LINE__) " %s() " fmt, group, \
                             System::Log::GetFileName(__FILE__), __func__, ##__VA_ARGS__);    \
    }                                                                                         \
  } while (0)

// Client core group.
#define CORE_ERROR(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_ERROR, VORN_LOG_TAG_1, VORN_GROUP_CORE_BIT, VORN_GROUP_CORE_TAG, fmt, \
            ##__VA_ARGS__)
#define CORE_WARN(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_WARN, VORN_LOG_TAG_2, VORN_GROUP_CORE_BIT, VORN_GROUP_CORE_TAG, fmt, \
            ##__VA_ARGS__)
#define CORE_VERB(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_VERB, VORN_LOG_TAG_5, VORN_GROUP_CORE_BIT, VORN_GROUP_CORE_TAG, fmt, \
            ##__VA_ARGS__)

// Driver access layer group.
#define IMPL_ERROR(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_ERROR, VORN_LOG_TAG_1, VORN_GROUP_IMPL_BIT, VORN_GROUP_IMPL_TAG, fmt, \
            ##__VA_ARGS__)
#define IMPL_WARN(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_WARN, VORN_LOG_TAG_2, VORN_GROUP_IMPL_BIT, VORN_GROUP_IMPL_TAG, fmt, \
            ##__VA_ARGS__)
#define IMPL_VERB(fmt, ...)                                                                     \
  VORN_LOG_(VORN_LOG_LEVEL_VERB, VORN_LOG_TAG_5, VORN_GROUP_IMPL_BIT, VORN_GROUP_IMPL_TAG, fmt, \
            ##__VA_ARGS__)
