#!/bin/sh
# Runs an armhf program under user-mode emulation: the test runner's emulator and the
# interpreter that scripts/test-armhf.sh registers for armhf executables, so programs
# that the tests start are emulated the same way.
#
# `-L /` makes the program use the armhf C library's own loader. With ZARL_FAKETIME set
# (a libfaketime FAKETIME value), the emulator's real-time clock, and so the clock the
# program reads through the kernel, is faked; monotonic clocks stay real. libfaketime
# runs in the emulator only: loaded into an emulated program it hangs.
if [ -n "${ZARL_FAKETIME:-}" ]; then
    # $LIB is the emulator's own library directory, expanded by its loader.
    # shellcheck disable=SC2016
    export LD_PRELOAD='/usr/$LIB/faketime/libfaketime.so.1'
    export FAKETIME="$ZARL_FAKETIME" FAKETIME_DONT_FAKE_MONOTONIC=1
fi
exec /usr/bin/qemu-arm -L / -U LD_PRELOAD "$@"
