# The installed layout, for a host that loads the driver and for programs that link its
# lower layers:
#   bin/kgwhost (32-bit) or bin/kgwhost64 (64-bit)  the host stand-in
#   <libdir>/kgw_url.so, <libdir>/kssl_us.so         side by side, so that $ORIGIN finds the
#                                                   SSL library; <libdir> is lib/<multiarch>
#   <libdir>/pkgconfig/kgw_url.pc                   compiler and linker flags
#   <libdir>/cmake/kgw_url/                         find_package(kgw_url): kgw::kgw_url
#   include/kgw/                                    the public headers (not internal/)
#   share/man/man1/kgwhost.1                        the manual page
# Files that differ between the ABIs all live below <libdir> or carry the ABI in their
# name, so a 32-bit and a 64-bit install into one prefix share only identical files.

include(CMakePackageConfigHelpers)

if(KGW_ABI STREQUAL "target32")
  set(kgw_default_host_name kgwhost)
else()
  set(kgw_default_host_name kgwhost64)
endif()
set(KGW_HOST_PROGRAM ${kgw_default_host_name} CACHE STRING
    "File name of the installed kgwhost (the 32-bit and the 64-bit one share bin/)")

install(TARGETS kgw_url EXPORT kgw_urlTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kgw_urlTargets NAMESPACE kgw::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kgw_url)
configure_package_config_file(cmake/kgw_urlConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kgw_urlConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kgw_url)
# The version file also refuses a consumer of the other pointer size.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kgw_urlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kgw_urlConfig.cmake
              ${CMAKE_BINARY_DIR}/kgw_urlConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kgw_url)

# pkg-config: the prefix is found from the file's own place, so an install made with
# "cmake --install --prefix DIR" (or moved afterwards) describes itself correctly.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "kgw_url.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the prefix")
endif()
file(RELATIVE_PATH KGW_PC_TO_PREFIX "/kgwroot/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kgwroot")
string(REGEX REPLACE "/$" "" KGW_PC_TO_PREFIX "${KGW_PC_TO_PREFIX}")
configure_file(cmake/kgw_url.pc.in ${CMAKE_BINARY_DIR}/kgw_url.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kgw_url.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS kssl_us LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(PROGRAMS $<TARGET_FILE:kgwhost> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${KGW_HOST_PROGRAM})
install(FILES man/kgwhost.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(DIRECTORY include/kgw DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        PATTERN internal EXCLUDE)
