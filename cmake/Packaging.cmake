# The Debian package of the linker (scripts/package runs CPack on this).
#
# Only the install component "linker" goes into the package: the executable,
# its desktop entry and icon, the copyright file and the changelog. The
# stand-in quality library and the simulated device have no install rules;
# the real quality library is its maker's to ship (/usr/lib/corvana).

include(GNUInstallDirs)

set(PACKAGE_MAINTAINER "Corvana linker team <linker@corvana.invalid>" CACHE STRING
    "Maintainer field and changelog signature of the Debian package")

set(_pkg_name corvana-linker)
set(_pkg_doc ${CMAKE_INSTALL_DATADIR}/doc/${_pkg_name})
set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS corvana-linker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT linker)
install(FILES ${_pkg_src}/corvana-linker.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT linker)
install(FILES ${_pkg_src}/corvana-linker.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT linker)
install(FILES ${_pkg_src}/copyright DESTINATION ${_pkg_doc} COMPONENT linker)

# The changelog is made from the version. The package version carries no
# Debian revision, so the package is native and the file is changelog.gz.
# gzip -n leaves out the name and time stamp, so equal inputs give equal
# bytes. The date follows SOURCE_DATE_EPOCH when a release build sets it.
find_program(GZIP_PROGRAM gzip REQUIRED)
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg_src}/changelog.in)
execute_process(COMMAND ${GZIP_PROGRAM} -9nc
                INPUT_FILE ${_pkg_out}/changelog
                OUTPUT_FILE ${_pkg_out}/changelog.gz
                RESULT_VARIABLE _gzip_result)
if(NOT _gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed: ${_gzip_result}")
endif()
install(FILES ${_pkg_out}/changelog.gz DESTINATION ${_pkg_doc} COMPONENT linker)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_pkg_name})
set(CPACK_PACKAGE_VERSION ${CURRENT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvana")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "links the Corvana pulse-capture device to the Corvana web service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The Corvana linker runs on the computer to which the Corvana pulse-capture\n"
    "device is plugged. The doctor logs in, picks a linked device and connects;\n"
    "the Corvana web application then drives captures, whose signal the linker\n"
    "rates, writes and uploads.\n"
    "\n"
    "The signal-quality library is installed separately, at\n"
    "/usr/lib/corvana/libngb_linux.so.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the linker component, whatever else a build tree may install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};linker;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_NAME ${_pkg_name})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening a downloaded update package goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")

include(CPack)
