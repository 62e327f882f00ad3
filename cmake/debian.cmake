# The Debian package, made by `cpack` in the build folder:
# dartline_<version>_amd64.deb with the library, headers, CMake and
# pkg-config files, the dartline command, the README, and the forecourt
# service's systemd unit when the tree has one. Its dependencies are read
# from the binaries it ships (dpkg-shlibdeps), so that they follow whatever
# the command links.
if(NOT DARTLINE_INSTALL OR WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dartline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "dartline")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver for fuel dispensers on a DART line")
set(CPACK_PACKAGE_DESCRIPTION
    "A driver for fuel dispensers that speak the DART line protocol, with C and C++\n\
interfaces in one shared library, the line service, the serial transport,\n\
simulated pumps and the sale engine as static libraries, and the dartline\n\
command (sales, readouts, a simulator and the forecourt service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "dartline maintainers <maintainers@dartline.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against libdartline.so get a
# dependency on this one from their own dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
