#!/bin/sh
# SPDX-License-Identifier: MIT
# A firmware project that takes this tree in, as firmware projects take a
# small library, and uses it by the installed package's names:
#   fetch-native            FetchContent, from the tree's own folder, in a
#                           build for this machine, of tests/consumer: the
#                           reader built here, its images made by the
#                           subproject's own tool; none of this tree's
#                           tests, install rules, packages or build type
#                           reach the project, nor its warning flags the
#                           project's own files
#   fetch-cortex-m3         FetchContent in a cross build of the reference
#                           loader with its Cortex-M3 toolchain file and no
#                           bootblock on PATH: the tool is built from the
#                           tree for the build machine, and the loader
#                           boots the image on QEMU's mps2-an385
#   subdirectory-cortex-m3  add_subdirectory in the same cross build, with a
#                           bootblock on PATH, which makes the images and
#                           remakes them when it changes
#   subproject_test.sh MODE SOURCE_DIR TOOL VERIFIER [EMULATOR]
set -eu
mode=$1 source=$2 own_tool=$3 verifier=$4 emulator=${5:-}
why="the firmware project runs the tool"
case $mode in
*cortex-m3) . "$(dirname "$0")/cortex_m/needs.sh" ;;
*) [ -z "$emulator" ] || { echo "skipped under $emulator: $why"; exit 77; } ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
project=$scratch/firmware
build=$project/build
mkdir "$project"
machine_of() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
# The project's whole CMakeLists.txt: the tree taken in, then the project's
# own code in a folder of its own.
write_project() {  # write_project LANGUAGE-OF-INTAKE CODE-FOLDER
    if [ "$1" = fetch ]; then
        intake="include(FetchContent)
FetchContent_Declare(bootblock SOURCE_DIR \"$source\")
FetchContent_MakeAvailable(bootblock)"
    else
        intake="add_subdirectory(\"$source\" bootblock)"
    fi
    cat >"$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(fw C)
$intake
add_subdirectory("$2" code)
EOF
}
# The configure and the build, with the log shown when either fails; the
# configure through WRAPPER (env, or cross), with PATH set to SEARCH.
configure() {  # configure WRAPPER SEARCH [CMAKE ARGUMENTS...]
    wrapper=$1 search=$2
    shift 2
    $wrapper env PATH="$search" cmake -S "$project" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$scratch/log" 2>&1 ||
        { cat "$scratch/log"; fail "the firmware project does not configure"; }
}
build_project() {
    cmake --build "$build" -j4 >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "the firmware project does not build"; }
}
# The build machine's flags are not for a build for another machine.
cross() { env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "$@"; }
is_image_of() {  # is_image_of IMAGE SOURCE
    "$verifier" "$1" >/dev/null || fail "$1 does not verify"
    tail -c +513 "$1" | cmp -s - "$2" || fail "$1 does not hold $2"
}

if [ "$mode" = fetch-native ]; then
    cp -r "$source/tests/consumer" "$project/consumer"
    printf 'firmware, version 1\n' >"$project/consumer/firmware.bin"
    printf 'abcde' >"$project/consumer/odd.bin"
    write_project fetch consumer
    configure env "$PATH"
    grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$build/CMakeCache.txt" ||
        fail "the project's build type was set: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
    tests=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
    [ "$tests" = 0 ] || fail "the project has $tests tests of bootblock's"
    [ ! -e "$build/CPackConfig.cmake" ] || fail "the project's packages take bootblock's configuration"
    build_project
    for checker in check_image check_image_built; do
        result=$("$build/code/$checker" "$build/code/firmware.img")
        [ "$result" = OK ] || fail "$checker checks the image as: $result"
    done
    is_image_of "$build/code/firmware.img" "$project/consumer/firmware.bin"
    printf 'abcde\0\0\0' >"$scratch/padded.bin"
    is_image_of "$build/code/padded.img" "$scratch/padded.bin"
    # The warning flags are on the reader, not on the project's own file.
    # shellcheck disable=SC2016
    flags_of() { grep "\"command\".*$1\"" "$build/compile_commands.json" | head -1; }
    flags_of 'reader/bootblock_reader.c' | grep -q -- -Wconversion ||
        fail "the reader is not built with the tree's warnings (the check looks in the wrong place)"
    ! flags_of 'consumer/check_image.c' | grep -q -- -Wconversion || fail "the project's own file got the tree's warnings"
    cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
    [ ! -e "$scratch/prefix" ] || fail "the project's install takes bootblock's files: $(find "$scratch/prefix" -type f)"
    # A new tool remakes the images.
    rm "$build/_deps/bootblock-build/bootblock"
    build_project
    grep -q 'Making boot image firmware.img' "$scratch/log" || fail "a new tool did not remake the image"
    echo "FetchContent natively: the reader and the tool built here, by the package's names; nothing else of bootblock's"
    exit 0
fi

cp -r "$source/examples/cortex-m" "$project/loader"
toolchain=$project/loader/arm-none-eabi-cortex-m3.cmake
loader_boots() {
    [ "$(machine_of "$build/code/loader")" = ARM ] || fail "the loader is for $(machine_of "$build/code/loader")"
    is_image_of "$build/code/payload.img" "$build/code/payload.img.padded"
    printed=$(boot mps2-an385 "$build/code/loader" "$build/code/payload.img" "$(cat "$build/code/payload.address")")
    [ "$printed" = "payload: running at 0x00010200 (status 0)" ] || fail "mps2-an385 printed: $printed"
}
. "$(dirname "$0")/cortex_m/boot.sh"
# The tool's machine is the build machine's.
here=$(machine_of "$own_tool")

if [ "$mode" = fetch-cortex-m3 ]; then
    plain=/usr/bin:/bin
    if PATH=$plain command -v bootblock >/dev/null; then
        echo "skipped: $plain holds a bootblock, which the project would take instead of building one"
        exit 77
    fi
    write_project fetch loader
    configure cross "$plain" --toolchain "$toolchain"
    ! grep -q '^CMAKE_CXX_COMPILER:' "$build/CMakeCache.txt" || fail "the cross build looked for a C++ compiler"
    (PATH=$plain && build_project)
    built=$build/_deps/bootblock-build/build-machine/bin/bootblock
    [ -x "$built" ] || fail "no tool was built for the build machine: $(find "$build" -name bootblock -type f)"
    [ "$(machine_of "$built")" = "$here" ] || fail "the tool was built for $(machine_of "$built"), not $here"
    loader_boots
    echo "FetchContent for a Cortex-M3: bootblock built for $here from the tree, the loader for ARM, and it boots"
    exit 0
fi

mkdir "$scratch/bin"
cp "$own_tool" "$scratch/bin/bootblock"
write_project subdirectory loader
configure cross "$scratch/bin:/usr/bin:/bin" --toolchain "$toolchain"
chosen=$(sed -n 's/^BOOTBLOCK_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
[ "$chosen" = "$scratch/bin/bootblock" ] || fail "the project chose the tool '$chosen'"
build_project
[ ! -e "$build/bootblock/build-machine" ] || fail "a tool was built though one is on PATH"
loader_boots
touch "$scratch/bin/bootblock"
build_project
grep -q 'Making boot image payload.img' "$scratch/log" || fail "a new tool did not remake the image"
echo "add_subdirectory for a Cortex-M3: the tool on PATH, the loader for ARM, and it boots"
