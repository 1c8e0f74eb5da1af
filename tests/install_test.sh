#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built tree into a scratch prefix, then builds and runs a
# small loader project against it twice: through the CMake package, and
# through pkg-config.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER C_FLAGS LINKER_FLAGS [EMULATOR]
set -eu
build=$1 source=$2 cc=$3 cflags=$4 ldflags=$5 emulator=${6:-}
if [ -n "$emulator" ]; then
    echo "skipped under $emulator: the loader project runs the tool it installs"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

mkdir "$scratch/project"
cp "$source/tests/consumer/CMakeLists.txt" "$source/tests/consumer/check_image.c" "$scratch/project/"
printf 'firmware, version 1\n' >"$scratch/project/firmware.bin"
cmake -S "$scratch/project" -B "$scratch/project/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$scratch/project/build" >/dev/null
result=$("$scratch/project/build/check_image" "$scratch/project/build/firmware.img")
[ "$result" = OK ] || { echo "the package's image checks as: $result"; exit 1; }

# The image is remade when its source changes, and only then.
printf 'firmware, version 2\n' >"$scratch/project/firmware.bin"
cmake --build "$scratch/project/build" >/dev/null
tail -c +513 "$scratch/project/build/firmware.img" | cmp - "$scratch/project/firmware.bin"

pkgdir=$(dirname "$(find "$scratch/prefix" -name bootblock-reader.pc)")
# shellcheck disable=SC2046
"$cc" $cflags -o "$scratch/check_pc" "$source/tests/consumer/check_image.c" \
    $(PKG_CONFIG_PATH="$pkgdir" pkg-config --cflags --libs bootblock-reader) $ldflags
result=$("$scratch/check_pc" "$scratch/project/build/firmware.img")
[ "$result" = OK ] || { echo "the pkg-config build checks the image as: $result"; exit 1; }
echo "installed, built a consumer with the CMake package and with pkg-config"
