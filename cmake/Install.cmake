# What `cmake --install` puts under the prefix: the public header, the shared
# library (versioned, with its SONAME), the command-line tool, a CMake package
# (find_package(tonelink CONFIG) -> tonelink::tonelink) and tonelink.pc.
# `cpack -G DEB` in the build folder makes a Debian package of the same.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(tonelink INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS tonelink EXPORT tonelinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/tonelink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tonelink_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_tl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tonelink)
install(EXPORT tonelinkTargets NAMESPACE tonelink:: DESTINATION ${_tl_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tonelinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tonelinkConfig.cmake INSTALL_DESTINATION ${_tl_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tonelinkConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tonelinkConfig.cmake ${CMAKE_BINARY_DIR}/tonelinkConfigVersion.cmake
  DESTINATION ${_tl_cmake_dir})
# The prefix is found from the .pc file's own place, so the tree can be
# installed under any prefix (cmake --install --prefix P) and still be found.
file(RELATIVE_PATH TONELINK_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TONELINK_PC_TO_PREFIX "${TONELINK_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/tonelink.pc.in ${CMAKE_BINARY_DIR}/tonelink.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tonelink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME tonelink)
set(CPACK_PACKAGE_VENDOR "tonelink")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tonelink library, header, CMake package and command-line tool")
set(CPACK_PACKAGE_CONTACT "tonelink developers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
