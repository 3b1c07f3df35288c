# The Debian package of the app and the terminal peer (`make package`). Its dependencies are
# the runtime packages of scripts/deps.sh, plus the libraries' minimum versions that
# dpkg-shlibdeps reads from the binaries, so an `apt install` of the file brings in all the app
# loads at run time: libraries, QML modules, platform and video plugins.
set(VANTREL_DEB_RELEASE 1)
set(VANTREL_MAINTAINER "Zephyrin <vantrel@zephyrin.example>")
set(VANTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vantrel)

execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/deps.sh --runtime
  OUTPUT_VARIABLE VANTREL_RUNTIME_PACKAGES OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0 OR VANTREL_RUNTIME_PACKAGES STREQUAL "")
  message(FATAL_ERROR "scripts/deps.sh --runtime did not list the runtime packages")
endif()
string(REPLACE "," ", " VANTREL_DEB_DEPENDS "${VANTREL_RUNTIME_PACKAGES}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/deps.sh)

# Debian wants the licence and a changelog compressed without a time stamp beside every package.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DESTINATION ${VANTREL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zephyrin)
set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share files and clipboard text between your devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Vantrel shares files and clipboard text between devices on the same Wi-Fi.
Every running Vantrel is a server and a client at once: pair two devices once,
then browse each other's folders, download and upload files, create folders,
delete files where the owner allows it, and read the texts the other device
copied. vantrel-cli is the same peer for machines without a screen.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTREL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zephyrin.example/)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VANTREL_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
