# SPDX-License-Identifier: Apache-2.0
# Warnings are errors everywhere; the library proper also drops exceptions and RTTI.
add_compile_options(-Wall -Wextra -Werror)

function(vorn_library_flags target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden
                                           -fvisibility-inlines-hidden)
endfunction()
