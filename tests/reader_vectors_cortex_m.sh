#!/bin/sh
# SPDX-License-Identifier: MIT
# The conformance vectors checked by the reader compiled for a Cortex-M0 and
# a Cortex-M3 (the Thumb-1 and Thumb-2 code it becomes), run on QEMU's
# microbit and mps2-an385 boards with semihosting; each must print what the
# build machine's run prints.
#   reader_vectors_cortex_m.sh SOURCE_DIR NATIVE_READER_VECTORS [EMULATOR]
set -eu
source=$1 native=$2
emulator=${3:-} why="the build machine's own run is the reference"
. "$(dirname "$0")/cortex_m/needs.sh"
[ -e "$(arm-none-eabi-gcc -print-file-name=librdimon.a)" ] ||
    { echo "skipped: newlib's semihosting library is not installed (Debian's libnewlib-arm-none-eabi)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
expected=$("$native" "$source/tests/vectors")
for board in microbit:cortex-m0 mps2-an385:cortex-m3; do
    machine=${board%%:*} cpu=${board#*:}
    # newlib-nano, with its semihosting system calls (librdimon).
    arm-none-eabi-gcc -std=c99 -O2 -Wall -Wextra -mcpu="$cpu" -mthumb -nostartfiles \
        -T "$source/tests/cortex_m/vectors.ld" -DVECTORS_DIR="\"$source/tests/vectors\"" \
        -I"$source/reader" "$source/tests/cortex_m/vectors_start.c" "$source/tests/reader_vectors.c" \
        "$source/reader/bootblock_reader.c" -Wl,--start-group -lc_nano -lrdimon -lgcc -Wl,--end-group \
        -o "$scratch/vectors-$cpu.elf"
    printed=$(timeout 60 qemu-system-arm -M "$machine" -nographic -monitor none -serial none \
        -semihosting-config enable=on,target=native -kernel "$scratch/vectors-$cpu.elf") ||
        { echo "$printed"; echo "FAILED: $machine: the run failed or did not end"; exit 1; }
    echo "$machine ($cpu): $printed"
    [ "$printed" = "$expected" ] || { echo "FAILED: $machine printed other than this machine's: $expected"; exit 1; }
done
