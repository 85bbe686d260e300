#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: scripts/install-deps.sh [--armhf] [extra package[:arch]...]
# --armhf adds the armhf cross build and its emulated tests: the armhf architecture,
# the cross compiler, qemu-user, libfaketime and the :armhf libraries. A :armhf library
# must have the same version as its native twin, so installing it may upgrade the
# native one: install both sets before building anything (as .ci/run does).
# As root it runs apt-get; otherwise it prints the exact commands and fails.
set -euo pipefail

packages=(
    g++ clang cmake ninja-build pkgconf make
    libboost-thread-dev libboost-system-dev libboost-stacktrace-dev
    libxerces-c-dev libexpat1-dev libgtest-dev
    libcli11-dev nlohmann-json3-dev libpcap-dev help2man dpkg-dev
)
armhf=false
if [ "${1:-}" = --armhf ]; then
    armhf=true
    shift
    packages+=(crossbuild-essential-armhf qemu-user libfaketime iproute2 pkgconf:armhf)
    for library in libboost-thread-dev libboost-system-dev libboost-stacktrace-dev \
        libxerces-c-dev libexpat1-dev libgtest-dev libpcap-dev; do
        packages+=("$library:armhf")
    done
fi
packages+=("$@")

# dpkg-query prints one status for each architecture a package is installed for, so
# each package is asked about for the architecture it is needed for (or "all").
native=$(dpkg --print-architecture)
installed() {
    local name=${1%%:*} arch=$native
    [[ $1 == *:* ]] && arch=${1#*:}
    dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null |
        grep -qE "^($arch|all) installed$"
}

commands=()
if $armhf && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    commands+=("dpkg --add-architecture armhf")
fi
missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && [ ${#commands[@]} -eq 0 ] && exit 0

[ ${#missing[@]} -eq 0 ] ||
    commands+=("apt-get update -qq" "apt-get install -y --no-install-recommends ${missing[*]}")
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    printf '  %s\n' "${commands[@]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for command in "${commands[@]}"; do
    $command
done
