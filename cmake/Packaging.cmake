# Debian packages (`make package`, CPack's DEB generator): libzarl0 (runtime), libzarl-dev
# and zarl-tools, for the architecture the build is for, with their dependencies on
# other packages computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarl)
set(CPACK_PACKAGE_VENDOR "ZARL developers")
set(CPACK_PACKAGE_CONTACT "ZARL developers <zarl@localhost>")
# Empty: each package's synopsis is the first line of its own description below, and
# CPack would put a summary before that line (the project's description by default).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(ZARL_BUILD_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# libzarlcore and zarl need the project's own libraries: dpkg-shlibdeps looks there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src/util
                                                ${PROJECT_BINARY_DIR}/src/core)
# The Debian architecture of the binaries (armhf for arm-linux-gnueabihf), which cpack
# also hands to dpkg-shlibdeps (CPackDebianHost.cmake). Without dpkg-architecture, cpack
# takes the machine's own.
if(CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackDebianHost.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzarl0)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "ZARL protocol libraries\nlibzarlcore.so.0 and libzarlutil.so.0: message builders, notifications\nand the utility layer of the ZARL local service.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzarl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzarl0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "ZARL protocol libraries: development files\nHeaders, .so links, CMake package and pkg-config files.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zarl-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzarl0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "ZARL protocol command-line tool\nzarl builds, sends, receives and decodes the messages of the ZARL local\nservice.")

include(CPack)
