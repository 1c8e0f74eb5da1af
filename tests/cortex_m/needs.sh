# SPDX-License-Identifier: MIT
# Sourced by the Cortex-M tests: skips (status 77, with the reason) under
# user-mode emulation, whose reason is $1, or without the cross compiler and
# QEMU's system emulator. $2 is the emulator, if any.
if [ -n "$2" ]; then
    echo "skipped under $2: $1"
    exit 77
fi
for tool in arm-none-eabi-gcc:gcc-arm-none-eabi qemu-system-arm:qemu-system-arm; do
    command -v "${tool%%:*}" >/dev/null || { echo "skipped: ${tool%%:*} is not installed (Debian's ${tool#*:})"; exit 77; }
done
