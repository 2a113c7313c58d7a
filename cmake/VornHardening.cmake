# SPDX-License-Identifier: Apache-2.0
# A Release build gets the usual hardening when whoever builds gives no flags of their own
# (CFLAGS, CXXFLAGS and LDFLAGS, or the CMake variables): a distribution's flags decide for
# themselves, so nothing here is added beside them.
if(NOT VORN_TOP_LEVEL)
  return()
endif()
set(VORN_RELEASE $<CONFIG:Release,MinSizeRel>)
if(CMAKE_C_FLAGS STREQUAL "" AND CMAKE_CXX_FLAGS STREQUAL "")
  # -U first: some compilers predefine _FORTIFY_SOURCE, and a redefinition warns.
  add_compile_options($<${VORN_RELEASE}:-fstack-protector-strong>
                      $<${VORN_RELEASE}:-U_FORTIFY_SOURCE> $<${VORN_RELEASE}:-D_FORTIFY_SOURCE=2>)
endif()
if(CMAKE_EXE_LINKER_FLAGS STREQUAL "" AND CMAKE_SHARED_LINKER_FLAGS STREQUAL "")
  add_link_options($<${VORN_RELEASE}:LINKER:-z,relro,-z,now>)
endif()
