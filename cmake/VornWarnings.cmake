# SPDX-License-Identifier: Apache-2.0
# Warnings on everywhere, errors with VORN_WERROR (the presets and CI set it); the library
# proper also drops exceptions and RTTI.
add_compile_options(-Wall -Wextra)
if(VORN_WERROR)
  add_compile_options(-Werror)
endif()

function(vorn_library_flags target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden
                                           -fvisibility-inlines-hidden)
endfunction()
