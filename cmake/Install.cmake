# What an application developer installs: both libraries (their file names are their sonames),
# the C header and a pkg-config file; `cpack -G DEB` in a build directory packs the same for
# Debian, for the architecture the build targets (arm64 from the aarch64 Release cross build).

# Debian keeps libraries in the multiarch directory (lib/aarch64-linux-gnu, lib/x86_64-linux-gnu)
# under every prefix, and its own builds say so explicitly: GNUInstallDirs picks it only for the
# prefix /usr and never when cross-compiling, which is how the arm64 package is made.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

install(TARGETS qv_linux_aarch64 qv_linux_aarch64_cdecl
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/qv_multisource.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The way back from <libdir>/pkgconfig to the prefix, so that the file works under any prefix.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qv_multisource.pc.in ${CMAKE_BINARY_DIR}/qv_multisource.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qv_multisource.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME "libqv-multisource")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QV multi-source library: reads QV phase and frequency measuring instruments")
set(CPACK_PACKAGE_CONTACT "QV library maintainers <qv-library@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Debian ships libraries without their symbol tables (the dynamic ones stay).
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
