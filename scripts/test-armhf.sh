#!/bin/sh
# Runs the armhf test suite (build/armhf) under qemu-arm twice: with the real clock,
# then with the emulator's real-time clock set after 2038, where a 32-bit time_t no
# longer holds the time. Arguments go to ctest.
#
# Tests that start armhf programs (the notification child, the zarl tool) need the
# kernel to hand them to the emulator. The script runs itself in new user, mount and
# network namespaces, mounts a binfmt_misc of their own there (Linux 6.7 and later)
# and registers scripts/qemu-arm.sh for 32-bit little-endian ARM executables; the host
# is left untouched, and the tests get their own 127.0.0.1:23457. Where that mount is
# refused, the host's own qemu-arm entry is used.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZARL_ARMHF_NAMESPACE:-}" ]; then
    ZARL_ARMHF_NAMESPACE=1 exec unshare --user --map-root-user --mount --net "$root/scripts/test-armhf.sh" "$@"
fi
cd "$root"
ip link set lo up
binfmt=/proc/sys/fs/binfmt_misc
if mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null; then
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-arm:M::$magic:$mask:$root/scripts/qemu-arm.sh:F" >$binfmt/register
elif ! grep -qsx enabled $binfmt/qemu-arm; then
    echo "test-armhf.sh: no binfmt_misc of its own (Linux older than 6.7?) and no qemu-arm" \
        "entry on the host: install qemu-user-binfmt" >&2
    exit 1
fi

ctest --preset armhf "$@"
echo "The armhf suite again, with the clock at 2040-02-29 (after the end of a 32-bit time_t)"
ZARL_FAKETIME='@2040-02-29 12:00:00' ctest --preset armhf "$@"
