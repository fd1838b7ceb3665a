# The Debian package, made by CPack from the same build and the same install
# rules as `cmake --install`: `cpack -G DEB --config <build>/CPackConfig.cmake`
# (or scripts/setup.sh --deb). Files are installed under /usr; what Debian
# wants beyond the install rules (the man page compressed, the copyright and
# the changelog under /usr/share/doc/velmorin-vault) is added to the staged
# tree by cmake/DebianDocs.cmake, so a ~/.local install stays as it is.

# The package version rises with every commit, so that a newer build upgrades
# an older one; cmake/PackageVersion.cmake works it out when the package is
# made. Without git it is the project version.
find_package(Git QUIET)
# CPack installs through the build's preinstall step, which would otherwise
# build every target first: in a test build that means the whole test suite,
# while the test command is building it beside the package test. The package
# is made from a build that already holds what it installs (setup.sh builds
# first), so installing builds nothing.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageVersion.cmake)
set(CPACK_VELMORIN_GIT "${GIT_EXECUTABLE}")
set(CPACK_VELMORIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_VELMORIN_PROJECT_VERSION ${PROJECT_VERSION})
set(VELMORIN_PACKAGE_MAINTAINER "velmorin-vault developers <packaging@velmorin.com>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorin-vault)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMORIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local secret vault for AI agents (MCP server and owner CLI)")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "velmorin-vault is an MCP server that AI agents start over standard input
and output. Its tools create secrets (random bytes), save them in the Secret
Service or in private files, and return only references and metadata, never
the values. The owner reveals, deletes and uses secrets with the same program
in a terminal. After installing, each user runs `velmorin-vault init` once:
it writes the configuration, prints the MCP client entry and checks it.")
# Depends: what the binary itself links, as dpkg-shlibdeps finds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time, so invisible to dpkg-shlibdeps: libcurl for the remote
# service (mode remote_preferred), libdbus for the Secret Service store and
# libqrencode for totp-qr. Without them the rest works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, libdbus-1-3, libqrencode4")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianDocs.cmake)
# Read by DebianDocs.cmake, which runs inside CPack.
set(CPACK_VELMORIN_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in)
set(CPACK_VELMORIN_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
include(CPack)
