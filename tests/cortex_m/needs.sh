# SPDX-License-Identifier: MIT
# Sourced by the Cortex-M tests: skips (status 77, with the reason) under
# user-mode emulation, named by $emulator, for the reason $why, or without
# the cross compiler and QEMU's system emulator.
if [ -n "$emulator" ]; then
    echo "skipped under $emulator: $why"
    exit 77
fi
for tool in arm-none-eabi-gcc:gcc-arm-none-eabi qemu-system-arm:qemu-system-arm; do
    command -v "${tool%%:*}" >/dev/null || { echo "skipped: ${tool%%:*} is not installed (Debian's ${tool#*:})"; exit 77; }
done
