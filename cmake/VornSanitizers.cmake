# SPDX-License-Identifier: Apache-2.0
# VORN_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer.
# VORN_SANITIZE=thread: ThreadSanitizer. Findings are fatal in both.
set(VORN_SANITIZER_FLAGS "")
if(VORN_SANITIZE STREQUAL "address")
  set(VORN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
elseif(VORN_SANITIZE STREQUAL "thread")
  set(VORN_SANITIZER_FLAGS -fsanitize=thread -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be address, thread or empty")
endif()
add_compile_options(${VORN_SANITIZER_FLAGS})
add_link_options(${VORN_SANITIZER_FLAGS})

# VORN_BUILD_FUZZERS: libFuzzer targets (clang), with every library instrumented for coverage.
option(VORN_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
if(VORN_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_BUILD_FUZZERS needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared libraries are linked with -z defs so that nothing is left unresolved. A sanitizer
# runtime that lives in the executable (clang's static runtime) leaves its symbols unresolved
# in the libraries, so sanitizer builds go without it.
if(VORN_SANITIZE STREQUAL "")
  set(VORN_NO_UNDEFINED "-Wl,-z,defs")
else()
  set(VORN_NO_UNDEFINED "")
endif()
