#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built tree into a scratch prefix, then builds a loader
# project against it: for this machine (native), through the CMake package
# and through pkg-config; or for a Cortex-M4 (cortex-m4), through the CMake
# package with the cross compiler and the build machine's tool.
#   install_test.sh MODE BUILD_DIR SOURCE_DIR CONFIG C_COMPILER C_FLAGS LINKER_FLAGS [EMULATOR]
set -eu
mode=$1 build=$2 source=$3 config=$4 cc=$5 cflags=$6 ldflags=$7 emulator=${8:-}
if [ -n "$emulator" ]; then
    echo "skipped under $emulator: the loader project runs the tool it installs"
    exit 77
fi
if [ "$mode" = cortex-m4 ] && ! command -v arm-none-eabi-gcc >/dev/null; then
    echo "skipped: arm-none-eabi-gcc is not installed (Debian's gcc-arm-none-eabi)"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --config "$config" --prefix "$prefix" >/dev/null
tool=$prefix/bin/bootblock
fail() { echo "FAILED: $*"; exit 1; }

# The image is the block followed by the source, and verifies.
check_image_of() {  # image source
    "$prefix/bin/bootblock-verify" "$1" >/dev/null || fail "$1 does not verify"
    tail -c +513 "$1" | cmp -s - "$2" || fail "$1 does not hold $2"
}

if [ "$mode" = cortex-m4 ]; then
    project=$scratch/loader
    cp -r "$source/tests/consumer_cortex_m" "$project"
    cmake -S "$project" -B "$project/build" --toolchain "$source/cmake/toolchains/arm-none-eabi-cortex-m4.cmake" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$project/build" >"$scratch/log"
    elf=$project/build/loader
    machine=$(arm-none-eabi-readelf -h "$elf" | sed -n 's/^ *Machine: *//p')
    cpu=$(arm-none-eabi-readelf -A "$elf" | sed -n 's/^ *Tag_CPU_name: *//p')
    [ "$machine" = ARM ] && [ "$cpu" = '"7E-M"' ] || fail "the loader is for $machine $cpu, not a Cortex-M4"
    check_image_of "$project/build/loader.img" "$project/build/loader.bin"
    echo "built a Cortex-M4 loader ($machine, CPU $cpu) with the reader from source, and its image"
    exit 0
fi

project=$scratch/project
cp -r "$source/tests/consumer" "$project"
printf 'firmware, version 1\n' >"$project/firmware.bin"
cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE="$config" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$project/build" --config "$config" >"$scratch/log"
! grep -q 'Source file name' "$scratch/log" || fail "the tool's report is in the build log"
images=$project/build
for checker in check_image check_image_built; do
    result=$("$images/$checker" "$images/firmware.img")
    [ "$result" = OK ] || fail "$checker checks the package's image as: $result"
done
check_image_of "$images/firmware.img" "$project/firmware.bin"
check_image_of "$images/generated.img" "$project/firmware.bin"
built=$(find "$images" -name check_image -type f | head -1)
check_image_of "$images/images/$config/tool.img" "$built"

# The image is remade when its source changes, and when the tool does.
printf 'firmware, version 2\n' >"$project/firmware.bin"
cmake --build "$project/build" --config "$config" >/dev/null
check_image_of "$images/firmware.img" "$project/firmware.bin"
touch "$tool"
cmake --build "$project/build" --config "$config" >"$scratch/log"
grep -q 'Making boot image firmware.img' "$scratch/log" || fail "a new tool did not remake the image"

# A failing tool shows its report: the source is now a directory.
rm "$project/firmware.bin"
mkdir "$project/firmware.bin"
if cmake --build "$project/build" --config "$config" >"$scratch/log" 2>&1; then
    fail "a build whose tool failed passed"
fi
grep -q 'Cannot open source file: .*Is a directory' "$scratch/log" || fail "the failing tool's report is not in the build log"

pkgdir=$(dirname "$(find "$prefix" -name bootblock-reader.pc)")
# shellcheck disable=SC2046
"$cc" $cflags -o "$scratch/check_pc" "$source/tests/consumer/check_image.c" \
    $(PKG_CONFIG_PATH="$pkgdir" pkg-config --cflags --libs bootblock-reader) $ldflags
result=$("$scratch/check_pc" "$images/firmware.img")
[ "$result" = OK ] || fail "the pkg-config build checks the image as: $result"
echo "installed, built a consumer with the CMake package (the library and the source) and with pkg-config"
