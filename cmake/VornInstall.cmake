# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place: the public header, libvorn and the platform stand-in
# it links, vornctl, and the package files through which other builds find the library: a CMake package (find_package(vorn) gives vorn::vorn) and
# a pkg-config file (vorn.pc). Included once all those targets exist.
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

# An installed libvorn finds the platform stand-in beside it, wherever the prefix is.
set_target_properties(vorn vorn_platform PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS vorn vorn_platform EXPORT vornTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/vorn/include/vorn.h ${PROJECT_BINARY_DIR}/vorn/include/vorn_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/system
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn_platform)
install(TARGETS vornctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT vornTargets NAMESPACE vorn:: FILE vornTargets.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vornConfig.cmake
              ${PROJECT_BINARY_DIR}/package/vornConfigVersion.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR})

# vorn.pc is written when installing, so that it names the prefix of that install, also
# one given with `cmake --install --prefix`.
set(VORN_PC_PREFIX "@VORN_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn.pc.in ${PROJECT_BINARY_DIR}/package/vorn.pc.in @ONLY)
install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/package/vorn.pc.in\"
                 \"${PROJECT_BINARY_DIR}/package/vorn.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/package/vorn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
