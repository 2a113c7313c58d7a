# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place for the library, in two components:
#   runtime      the shared libraries (libvorn and the platform stand-in it links) and LICENSE
#   development  the headers, the link-time names, vorn.pc, the CMake package (find_package(vorn)
#                gives vorn::vorn), the section 3 and 7 manual, and the driver model
#                (vorn::model), which installs itself
# vornctl installs itself, in the component tools.
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)

# An installed libvorn finds the platform stand-in beside it, wherever the prefix is.
set_target_properties(vorn vorn_platform PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS vorn vorn_platform EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/vorn/include/vorn.h ${PROJECT_SOURCE_DIR}/vorn/include/vorn.hpp
              ${VORN_GENERATED_INCLUDE}/vorn_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/system
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn_platform COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/man/man3 ${PROJECT_SOURCE_DIR}/docs/man/man7
  DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT development)

install(EXPORT vornTargets NAMESPACE vorn:: FILE vornTargets.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/vornConfig.cmake
              ${PROJECT_BINARY_DIR}/package/vornConfigVersion.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR} COMPONENT development)

# vorn.pc is written when installing, so that it names the prefix of that install, also
# one given with `cmake --install --prefix`.
set(VORN_PC_PREFIX "@VORN_PC_PREFIX@")
set(VORN_MODEL_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}vorn_model${CMAKE_SHARED_LIBRARY_SUFFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn.pc.in ${PROJECT_BINARY_DIR}/package/vorn.pc.in
  @ONLY)
install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/package/vorn.pc.in\"
                 \"${PROJECT_BINARY_DIR}/package/vorn.pc\" @ONLY)" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/package/vorn.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
