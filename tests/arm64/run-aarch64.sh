#!/usr/bin/env bash
# The cross-build's CMAKE_CROSSCOMPILING_EMULATOR (cross.cmake): runs an aarch64 program
# with qemu's user-mode emulator and the arm64 root's libraries, or as it is where the
# machine is aarch64 (in the guest, where the cross-built tests run).
# Usage: run-aarch64.sh ROOT PROGRAM [ARGUMENT...]
root=$1
shift
[[ $(uname -m) == aarch64 ]] && exec "$@"
exec qemu-aarch64-static -L "$root" "$@"
