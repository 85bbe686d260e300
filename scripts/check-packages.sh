#!/usr/bin/env bash
# Builds the Debian packages (make package), installs them into this machine with
# dpkg -i, builds examples/consumer against /usr with CMake and with pkg-config, runs
# both and the installed zarl, then removes the packages and checks that nothing of
# them is left. Needs root; CI runs it.
# Usage: scripts/check-packages.sh [PRESET]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-default}
work=$(mktemp -d)
packages=(zarl-tools libzarl-dev libzarl0)
cleanup() {
    dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

make package PRESET="$preset"
debs=(build/"$preset"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, found: ${debs[*]}"
for deb in "${debs[@]}"; do
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends
done

echo "== dpkg -i"
dpkg -i "${debs[@]}"
zarl --version
man -l /usr/share/man/man1/zarl.1 >/dev/null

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

echo "== dpkg -r"
dpkg -r "${packages[@]}"
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || [ "$status" = config-files ] ||
        fail "$package is still $status"
done
for path in /usr/bin/zarl /usr/include/zarl /usr/lib/libzarlcore.so.0 /usr/lib/cmake/zarl \
    /usr/lib/pkgconfig/zarlcore.pc /usr/share/man/man1/zarl.1; do
    [ ! -e "$path" ] || fail "$path is left behind"
done
echo "ok: installed, used and removed without a trace"
