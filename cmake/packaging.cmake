# Debian package of showSettings: `cpack -G DEB` in a build directory.
#
# The package holds the program, its manual page and the Debian
# documentation files, nothing else: only the install component that the
# program and its manual page are in goes in (the stand-in service and the
# tests are not installed at all).

# The component of the program's install rules: the default component
# unless the project names one.
if(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
    set(SHOWSETTINGS_PACKAGE_COMPONENT "${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME}")
else()
    set(SHOWSETTINGS_PACKAGE_COMPONENT "Unspecified")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "showsettings")
set(CPACK_PACKAGE_VENDOR "showSettings maintainers")
set(CPACK_PACKAGE_CONTACT "showSettings maintainers <maintainers@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ask the local service to show its settings")
# The long description, wrapped as Debian shows it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "showSettings connects to the service running on this machine"
    "(127.0.0.1, port 13579) over TLS and WebSocket and sends it the one"
    "command that makes it show its settings. It takes no arguments, reads"
    "no configuration and writes one line to standard error saying whether"
    "the command was sent."
    ""
    "The service's certificate must be valid for the address 127.0.0.1 and"
    "be issued by a certificate authority in the system trust store.")
# Strip the program as Debian does, comment section included.
set(CPACK_STRIP_FILES ON)
set(CPACK_SHOWSETTINGS_STRIP "${CMAKE_STRIP}")
set(CPACK_PACKAGE_CHECKSUM "SHA256")

# One package from the program's component, without the component's name
# in the package's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL "${SHOWSETTINGS_PACKAGE_COMPONENT}")
set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE ON)

set(CPACK_DEBIAN_PACKAGE_NAME "showsettings")
# Debian revision of the package; cmake/debian/changelog needs an entry
# for every version-revision built.
set(CPACK_DEBIAN_PACKAGE_RELEASE "1")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The CA bundle the program verifies the service against by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")

# Just before the package is built, finish its tree as Debian wants it:
# copyright file, compressed changelog and manual page, lintian overrides,
# program stripped of its comment section (see debian/finish-package-tree.cmake).
set(CPACK_SHOWSETTINGS_DEBIAN_DIR "${CMAKE_CURRENT_LIST_DIR}/debian")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian/finish-package-tree.cmake")

include(CPack)
