# Read by cpack before it builds the packages. dpkg-shlibdeps takes the architecture of
# the binaries from DEB_HOST_ARCH: for another one than the machine's (a cross build), it
# reads them with that architecture's objdump and looks up their libraries in its
# multiarch directories (/usr/lib/arm-linux-gnueabihf for armhf).
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
