#!/bin/sh
# SPDX-License-Identifier: MIT
# Boots the reference loader (examples/cortex-m), built against the
# installed package, on QEMU's emulated boards: mps2-an385 (Cortex-M3),
# microbit (Cortex-M0), stm32vldiscovery (Cortex-M3, flash at 0x08000000)
# and mps2-an505 (Cortex-M33, TrustZone: the core starts in the secure
# state, from the code memory's secure alias), at one build type or at
# the others. Each board is described by the example's cache variables
# alone; the loader for every other core is built at those build types
# too. A good image
# starts its payload, which says so; each corrupted one is refused with the
# line of the check it fails, and its payload never runs. Every boot ends by itself, through semihosting, or
# fails at a time limit.
#   cortex_m_boot.sh BUILD_DIR CONFIG EMULATOR one|others
# "one" is the tree's own build type where it is one of CMake's four, else
# RelWithDebInfo; "others" are the other three.
set -eu
build=$1 config=$2 which=$4
emulator=${3:-} why="the loader's build runs the tool it installs"
. "$(dirname "$0")/cortex_m/needs.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
prefix=$scratch/prefix
cmake --install "$build" --config "$config" --prefix "$prefix" >/dev/null
example=$prefix/share/doc/libbootblock-reader-dev/examples/cortex-m

# Bytes of an image, little-endian, as a loader reads them.
byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
put_byte() { printf "\\$(printf %03o "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
le32_at() {
    echo $(($(byte_at "$1" "$2") | $(byte_at "$1" $(($2 + 1))) << 8 | $(byte_at "$1" $(($2 + 2))) << 16 |
        $(byte_at "$1" $(($2 + 3))) << 24))
}
put_le32() {
    for k in 0 1 2 3; do put_byte "$1" $(($2 + k)) $((($3 >> (8 * k)) & 255)); done
}
flip() { put_byte "$1" "$2" $(($(byte_at "$1" "$2") ^ 255)); }
# A trailer field changed, and the header checksum made to match it, so
# that the check after it is the one that fails.
set_field() {
    old=$(le32_at "$1" "$2")
    put_le32 "$1" "$2" "$3"
    put_le32 "$1" 480 $((($(le32_at "$1" 480) + $3 - old) & 0xFFFFFFFF))
}

. "$(dirname "$0")/cortex_m/boot.sh"

# Builds the example for a core at a build type, with the board's settings
# as the example's cache variables, in $project; fails with the build's
# log when it does not build.
build_loader() {  # build_loader CPU BUILD_TYPE SETTINGS
    # shellcheck disable=SC2046
    env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS cmake -S "$project" -B "$project/build" \
        --toolchain "$project/arm-none-eabi-cortex-$1.cmake" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE="$2" $(echo "$3" | tr ',' '\n' | sed -n 's/^./-D&/p') >"$scratch/log" 2>&1 &&
        PATH=$prefix/bin:$PATH cmake --build "$project/build" >>"$scratch/log" 2>&1 ||
        { cat "$scratch/log"; fail "the loader for the Cortex-$1 does not build at $2"; }
}

one=RelWithDebInfo
case $config in Debug | Release | MinSizeRel | RelWithDebInfo) one=$config ;; esac
case $which in
one) build_types=$one ;;
others) build_types=$(echo Debug Release MinSizeRel RelWithDebInfo | tr ' ' '\n' | grep -vx "$one" | tr '\n' ' ' | sed 's/ $//') ;;
*) fail "one or others, not '$which'" ;;
esac
# Every toolchain file builds at every build type; the cores without a board
# below are built only.
for cpu in m0plus m4 m7 m23; do
    for build_type in $build_types; do
        project=$scratch/loader-$cpu-$build_type
        cp -r "$example" "$project"
        build_loader "$cpu" "$build_type" ""
    done
done
echo "built the loader for the Cortex-M0+, M4, M7 and M23 at $build_types"

# board:core:settings, the settings as the example's cache variables
for build_type in $build_types; do
    for board in mps2-an385:m3: microbit:m0: \
        stm32vldiscovery:m3:LOADER_ADDRESS=0x08000000,LOADER_BYTES=0x4000,PARTITION_BYTES=0x1C000,RAM_BYTES=0x2000 \
        mps2-an505:m33:LOADER_ADDRESS=0x10000000,RAM_ADDRESS=0x38000000; do
        machine=${board%%:*} rest=${board#*:}
        cpu=${rest%%:*} settings=${rest#*:}
        project=$scratch/loader-$machine-$build_type
        cp -r "$example" "$project"
        build_loader "$cpu" "$build_type" "$settings"
        address=$(cat "$project/build/payload.address")
        partition_bytes=$(sed -n 's/^PARTITION_BYTES:STRING=//p' "$project/build/CMakeCache.txt")
        loader=$project/build/loader
        good=$project/build/payload.img
        size=$(le32_at "$good" 496)
        [ $((size % 4)) = 0 ] || fail "the payload's image has a tail of $((size % 4)) bytes"

        images=$scratch/images-$machine-$build_type
        mkdir "$images"
        make_image() { cp "$good" "$images/$1"; }
        head -c 300 "$good" >"$images/too-short"
        make_image bad-magic && flip "$images/bad-magic" 472
        make_image bad-tag && flip "$images/bad-tag" 476
        make_image bad-header-checksum && flip "$images/bad-header-checksum" 480
        make_image bad-data-offset && set_field "$images/bad-data-offset" 488 513
        make_image nonzero-reserved && put_byte "$images/nonzero-reserved" 100 1
        make_image bad-image-size && set_field "$images/bad-image-size" 496 $((partition_bytes))
        make_image bad-image-checksum && flip "$images/bad-image-checksum" $((512 + size - 2))
        cp "$project/build/payload.bin" "$scratch/tail.bin" && printf 'x' >>"$scratch/tail.bin"
        "$prefix/bin/bootblock" -o "$images/tail" "$scratch/tail.bin" >/dev/null
        # One word more than the partition holds after the block; only what
        # fits in the flash is placed there.
        head -c $((partition_bytes - 512 + 4)) /dev/zero >"$scratch/big.bin"
        "$prefix/bin/bootblock" -o "$scratch/big.img" "$scratch/big.bin" >/dev/null
        head -c 4096 "$scratch/big.img" >"$images/too-big"

        refused="loader: image refused:"
        expected=$(cat <<EOF
good: payload: running at $(printf '0x%08x' $((address + 512))) (status 0)
too-short: $refused bad magic (status 1)
bad-magic: $refused bad magic (status 1)
bad-tag: $refused bad tag (status 1)
bad-header-checksum: $refused bad header checksum (status 1)
bad-data-offset: $refused bad data offset (status 1)
nonzero-reserved: $refused nonzero reserved bytes (status 1)
bad-image-size: $refused bad image size (status 1)
bad-image-checksum: $refused bad image checksum (status 1)
tail: $refused the image ends in bytes no checksum covers (build it padded to a whole word) (status 1)
too-big: $refused bad image size (status 1)
EOF
        )
        cp "$good" "$images/good"
        printed=$(for name in good too-short bad-magic bad-tag bad-header-checksum bad-data-offset nonzero-reserved \
            bad-image-size bad-image-checksum tail too-big; do
            echo "$name: $(boot "$machine" "$loader" "$images/$name" "$address")"
        done)
        echo "$machine (Cortex-$(echo "$cpu" | tr m M), $build_type, the image at $address):"
        echo "$printed" | sed 's/^/  /'
        [ "$printed" = "$expected" ] || { echo "expected:"; echo "$expected" | sed 's/^/  /'; fail "$machine"; }
    done
done
