#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built tree into a scratch prefix, then builds a loader
# project against it: for this machine (native), through the CMake package
# and through pkg-config; for a Cortex-M4 (cortex-m4), through the CMake
# package with the cross compiler and the build machine's tool; or for
# 32-bit ARM (armhf) against a prefix that holds this tree built for ARM,
# whose library it must find and whose ARM tool it must not run.
#   install_test.sh MODE BUILD_DIR SOURCE_DIR CONFIG C_COMPILER C_FLAGS LINKER_FLAGS [EMULATOR]
set -eu
mode=$1 build=$2 source=$3 config=$4 cc=$5 cflags=$6 ldflags=$7 emulator=${8:-}
if [ -n "$emulator" ]; then
    echo "skipped under $emulator: the loader project runs the tool it installs"
    exit 77
fi
need() {  # need COMMAND PACKAGE
    command -v "$1" >/dev/null || { echo "skipped: $1 is not installed (Debian's $2)"; exit 77; }
}
[ "$mode" != cortex-m4 ] || need arm-none-eabi-gcc gcc-arm-none-eabi
[ "$mode" != armhf ] || need arm-linux-gnueabihf-gcc gcc-arm-linux-gnueabihf
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --config "$config" --prefix "$prefix" >/dev/null
tool=$prefix/bin/bootblock
fail() { echo "FAILED: $*"; exit 1; }
# The build machine's flags (a distribution's hardening, say) are not for
# a build for another machine.
cross() { env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "$@"; }

# The image is the block followed by the source, and verifies.
check_image_of() {  # image source
    "$prefix/bin/bootblock-verify" "$1" >/dev/null || fail "$1 does not verify"
    tail -c +513 "$1" | cmp -s - "$2" || fail "$1 does not hold $2"
}

if [ "$mode" = armhf ]; then
    arm=$scratch/arm-prefix
    cross cmake -S "$source" -B "$scratch/build-arm" --toolchain "$source/cmake/toolchains/arm-linux-gnueabihf.cmake" \
        -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$scratch/build-arm" -j >/dev/null
    cmake --install "$scratch/build-arm" --prefix "$arm" >/dev/null
    [ -f "$arm/lib/arm-linux-gnueabihf/libbootblock_reader.a" ] ||
        fail "the ARM library is not in the multiarch folder: $(find "$arm" -name '*.a')"
    project=$scratch/project
    cp -r "$source/tests/consumer" "$project"
    printf 'firmware, version 1\n' >"$project/firmware.bin"
    printf 'abcde' >"$project/odd.bin"
    configure_arm() {  # configure_arm FOLDER PATH
        PATH=$2 cross cmake -S "$project" -B "$1" --toolchain "$source/cmake/toolchains/arm-linux-gnueabihf.cmake" \
            -DCMAKE_PREFIX_PATH="$arm" -DCMAKE_BUILD_TYPE=Release >"$scratch/log" 2>&1
    }
    # The ARM library is offered; the tool is the build machine's, from
    # PATH (this tree's, installed), though the ARM prefix has one.
    configure_arm "$project/build" "$prefix/bin:$PATH" || { cat "$scratch/log"; fail "the ARM consumer does not configure"; }
    chosen=$(sed -n 's/^BOOTBLOCK_EXECUTABLE:FILEPATH=//p' "$project/build/CMakeCache.txt")
    [ "$chosen" = "$prefix/bin/bootblock" ] || fail "the ARM consumer chose the tool $chosen"
    cmake --build "$project/build" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "the ARM consumer does not build"; }
    check_image_of "$project/build/firmware.img" "$project/firmware.bin"
    file=$(readelf -h "$project/build/check_image" | sed -n 's/^ *Machine: *//p')
    [ "$file" = ARM ] || fail "the ARM consumer's program is for $file"
    if command -v qemu-arm >/dev/null; then
        result=$(qemu-arm -L /usr/arm-linux-gnueabihf "$project/build/check_image" "$project/build/firmware.img")
        [ "$result" = OK ] || fail "the ARM library checks the image as: $result"
    fi
    # With no tool for this machine anywhere, the configure step says so.
    plain=/usr/bin:/bin
    if PATH=$plain command -v bootblock >/dev/null; then
        echo "not tried without a tool: $plain holds one"
    elif configure_arm "$project/build-none" "$plain"; then
        fail "the ARM consumer configured with no tool for this machine"
    else
        grep -q 'BOOTBLOCK_EXECUTABLE' "$scratch/log" || { cat "$scratch/log"; fail "the failure does not name BOOTBLOCK_EXECUTABLE"; }
    fi
    echo "built an ARM consumer against an ARM prefix: its library, the build machine's tool"
    exit 0
fi

if [ "$mode" = cortex-m4 ]; then
    project=$scratch/loader
    cp -r "$prefix/share/doc/libbootblock-reader-dev/examples/cortex-m" "$project"
    cross cmake -S "$project" -B "$project/build" --toolchain "$project/arm-none-eabi-cortex-m4.cmake" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$project/build" >"$scratch/log"
    elf=$project/build/loader
    machine=$(arm-none-eabi-readelf -h "$elf" | sed -n 's/^ *Machine: *//p')
    cpu=$(arm-none-eabi-readelf -A "$elf" | sed -n 's/^ *Tag_CPU_name: *//p')
    [ "$machine" = ARM ] && [ "$cpu" = '"7E-M"' ] || fail "the loader is for $machine $cpu, not a Cortex-M4"
    check_image_of "$project/build/payload.img" "$project/build/payload.bin"
    echo "built the Cortex-M4 loader ($machine, CPU $cpu) with the reader from source, and its payload's image"
    exit 0
fi

project=$scratch/project
cp -r "$source/tests/consumer" "$project"
printf 'firmware, version 1\n' >"$project/firmware.bin"
printf 'abcde' >"$project/odd.bin"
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
# Padded to a whole word with zero bytes; the source is as it was.
printf 'abcde\0\0\0' >"$scratch/padded.bin"
check_image_of "$images/padded.img" "$scratch/padded.bin"
[ "$(cat "$project/odd.bin")" = abcde ] || fail "padding changed the source"
built=$(find "$images" -name check_image -type f | head -1)
check_image_of "$images/images/$config/tool.img" "$built"

# The image is remade when its source changes, and when the tool does.
printf 'firmware, version 2\n' >"$project/firmware.bin"
cmake --build "$project/build" --config "$config" >/dev/null
check_image_of "$images/firmware.img" "$project/firmware.bin"
touch "$tool"
cmake --build "$project/build" --config "$config" >"$scratch/log"
grep -q 'Making boot image firmware.img' "$scratch/log" || fail "a new tool did not remake the image"
grep -q "Making boot image images/$config/tool.img" "$scratch/log" || fail "the image's name is not shown expanded"

# An image that outgrows its capacity fails the build, naming the image,
# and is made again by the next build; one that fits exactly builds.
# "firmware, version 2" and its newline take 532 bytes with the block.
cmake -S "$project" -B "$project/build" -DFIRMWARE_CAPACITY=531 >/dev/null
if cmake --build "$project/build" --config "$config" >"$scratch/log" 2>&1; then
    fail "an image larger than its capacity was built"
fi
# CMake reflows the message: it names the call's line, the image and the
# bytes over.
tr -s ' \n' '  ' <"$scratch/log" |
    grep -q "/CMakeLists.txt:22: boot image firmware.img does not fit in capacity 531 (531 bytes): with its block it takes 532 bytes, 1 over" ||
    { cat "$scratch/log"; fail "the build does not say which image outgrew its capacity, where, and by how much"; }
[ ! -e "$images/firmware.img" ] || fail "the image that outgrew its capacity was left in place"
cmake -S "$project" -B "$project/build" -DFIRMWARE_CAPACITY=0x214 >/dev/null
cmake --build "$project/build" --config "$config" >/dev/null || fail "an image that fits its capacity exactly failed"
check_image_of "$images/firmware.img" "$project/firmware.bin"
# CAPACITY is read as bootblock-verify --capacity reads it: leading zeros,
# and up to 2^64 - 1; zero and more are refused when the project is
# configured.
for capacity in 00532 0X0214 18446744073709551615 0xFFFFFFFFFFFFFFFF; do
    cmake -S "$project" -B "$project/build" -DFIRMWARE_CAPACITY=$capacity >/dev/null
    rm -f "$images/firmware.img"
    cmake --build "$project/build" --config "$config" >"$scratch/log" 2>&1 ||
        { cat "$scratch/log"; fail "an image that fits CAPACITY $capacity failed"; }
    [ -f "$images/firmware.img" ] || { cat "$scratch/log"; fail "CAPACITY $capacity: no image was made"; }
done
for capacity in 0 0x0 18446744073709551616 0x10000000000000000 12a; do
    if cmake -S "$project" -B "$project/build" -DFIRMWARE_CAPACITY=$capacity >"$scratch/log" 2>&1; then
        fail "CAPACITY $capacity was taken"
    fi
    grep -q "CAPACITY is a number of bytes from 1 to" "$scratch/log" && grep -q "not .$capacity." "$scratch/log" ||
        { cat "$scratch/log"; fail "CAPACITY $capacity was refused for another reason"; }
done
cmake -S "$project" -B "$project/build" -DFIRMWARE_CAPACITY=0x214 >/dev/null
cmake --build "$project/build" --config "$config" >/dev/null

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
flags=$(PKG_CONFIG_PATH="$pkgdir" pkg-config --cflags --libs bootblock-reader | sed "s/ *$//")
libdir=$(dirname "$pkgdir")
[ "$flags" = "-I$prefix/include -L$libdir -lbootblock_reader" ] || fail "pkg-config gives $flags"

# A project that finds the package but links no reader builds none.
unused=$scratch/unused
mkdir "$unused"
printf 'int main(void) { return 0; }\n' >"$unused/main.c"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(unused C)\nfind_package(bootblock CONFIG REQUIRED)\nadd_executable(main main.c)\n' \
    >"$unused/CMakeLists.txt"
cmake -S "$unused" -B "$unused/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$unused/build" >/dev/null
[ -z "$(find "$unused/build" -name 'bootblock_reader.c.o*')" ] || fail "a project that links no reader built one"
echo "installed, built a consumer with the CMake package (the library and the source) and with pkg-config"
