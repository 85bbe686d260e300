#!/usr/bin/env bash
# Builds the Debian packages (make package) and checks each one: name, version and
# architecture, dependencies, and binaries of that architecture without debugging
# information. Then installs them into this machine with dpkg -i, builds
# examples/consumer against /usr with CMake and with pkg-config, runs both and the
# installed zarl, purges the packages and checks that nothing of them is left. Needs
# root; CI runs it.
# --armhf checks the packages of the armhf cross build (build/armhf, reused from
# `make test PRESET=armhf`) without installing them: this machine cannot run them.
# Usage: scripts/check-packages.sh [--armhf | PRESET]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
arch=$(dpkg --print-architecture)
install=true
if [ "$preset" = --armhf ]; then
    preset=armhf arch=armhf install=false
fi
work=$(mktemp -d)
packages=(zarl-tools libzarl-dev libzarl0)
cleanup() {
    ! $install || dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

# The machine `readelf -h` names for the architecture's binaries.
case $arch in
amd64) machine="Advanced Micro Devices X86-64" ;;
armhf) machine=ARM ;;
*) fail "no machine name known for $arch" ;;
esac
version=$(sed -n 's/^project(zarl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

rm -f build/"$preset"/*.deb
make package PRESET="$preset"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/"$preset"/CMakeCache.txt)
debs=(build/"$preset"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, found: ${debs[*]}"

# Each package: what its Depends must name, then files it must hold.
expected=(
    "libzarl0|libc6 (>= |libstdc++6 (>= |usr/$libdir/libzarlcore.so.0|usr/$libdir/libzarlutil.so.0"
    "libzarl-dev|libzarl0 (= $version)|usr/$libdir/libzarlcore.so|usr/include/zarl/core.h"
    "zarl-tools|libzarl0 (= $version)|libc6 (>= |libpcap0.8 (>= |usr/bin/zarl|usr/share/man/man1/zarl.1.gz"
)
for entry in "${expected[@]}"; do
    IFS='|' read -r -a want <<<"$entry"
    deb=build/$preset/${want[0]}_${version}_$arch.deb
    [ -f "$deb" ] || fail "$deb was not built"
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends | tee "$work/fields"
    [ "$(head -3 "$work/fields")" = "$(printf 'Package: %s\nVersion: %s\nArchitecture: %s' \
        "${want[0]}" "$version" "$arch")" ] || fail "$deb: wrong package, version or architecture"
    rm -rf "$work/tree"
    dpkg-deb --extract "$deb" "$work/tree"
    for item in "${want[@]:1}"; do
        if [[ $item == usr/* ]]; then
            [ -e "$work/tree/$item" ] || [ -L "$work/tree/$item" ] || fail "$deb has no /$item"
        else
            grep '^Depends: ' "$work/fields" | grep -qF "$item" || fail "$deb: no dependency $item..."
        fi
    done
    find "$work/tree" -type f \( -name zarl -o -name '*.so.*' \) | while read -r binary; do
        readelf -h "$binary" | grep -q "Machine: *$machine\$" || fail "$binary is not for $arch"
        ! readelf -S "$binary" | grep -qE '\.(symtab|debug_)' || fail "$binary is not stripped"
    done
done
$install || { echo "ok: the $arch packages hold what they should" && exit 0; }

echo "== dpkg -i"
dpkg -i "${debs[@]}"
zarl --version
man -l /usr/share/man/man1/zarl.1.gz >/dev/null

echo "== consumers against /usr"
cmake -S examples/consumer -B "$work/cmake" -G Ninja >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the CMake consumer did not build against /usr"; }
make -C examples/consumer BUILD_DIR="$work/make" >"$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "the pkg-config consumer did not build against /usr"; }
for program in "$work/cmake/consumer" "$work/make/consumer"; do
    "$program" | grep -q 'running with' || fail "$program did not run"
    echo "ok: $program"
done

echo "== dpkg --purge"
dpkg --purge "${packages[@]}"
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] ||
        fail "$package is still $status"
done
for path in /usr/bin/zarl /usr/include/zarl /usr/"$libdir"/libzarlcore.so.0 /usr/"$libdir"/cmake/zarl \
    /usr/"$libdir"/pkgconfig/zarlcore.pc /usr/share/man/man1/zarl.1.gz; do
    [ ! -e "$path" ] || fail "$path is left behind"
done
echo "ok: installed, used and removed without a trace"
