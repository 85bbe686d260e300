# Cross build for Debian's armhf (32-bit ARM, hard float) from an x86-64 Debian with
# crossbuild-essential-armhf and the :armhf development packages installed beside the
# native ones (scripts/install-deps.sh --armhf). Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# FindEXPAT asks pkg-config first: the armhf one names the armhf library.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config)

# The armhf packages live in the multiarch directories of the host's own root.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Package files of architecture-independent packages (CLI11) sit under /usr/share.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# GCC's notes on the argument passing changed in GCC 7.1 only concern code that
# older compilers built.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/qemu-arm.sh)
