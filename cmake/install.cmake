# Install rules: cmake --install BUILD --prefix P puts the public headers in
# P/include/quorvel, libquorvel.so and libquorvel_dyndata.so (versioned, with
# their SONAMEs) in P/lib, quorvel.pc in P/lib/pkgconfig and the package
# quorvel (find_package(quorvel CONFIG) -> quorvel::quorvel) in
# P/lib/cmake/quorvel. The static layer libraries, the tests, the benchmarks
# and the demo are not installed.
include(CMakePackageConfigHelpers)

install(TARGETS quorvel dyndata EXPORT quorvelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_CMAKE_DIR})

# The .pc file finds the prefix from where it lies, so the tree may be
# installed under any prefix, and moved.
file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUORVEL_PC_TO_PREFIX "${QUORVEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in ${PROJECT_BINARY_DIR}/quorvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if((BUILD_TESTING OR NOT DEFINED BUILD_TESTING) AND NOT "install" IN_LIST QUORVEL_EXCLUDED_TEST_FOLDERS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
