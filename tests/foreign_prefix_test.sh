#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the built tree, stripped, into a prefix that already holds
# another project's files, straight and through a staging folder as the
# packages do, and checks that every file that was there is as it was (the
# same bytes, mode and time), that nothing is new but the install's own
# manifest, and that the install says nothing it should not.
#   foreign_prefix_test.sh BUILD_DIR CONFIG
set -eu
build=$1 config=$2
command -v cc >/dev/null && command -v ar >/dev/null || {
    echo "skipped: cc and ar are needed to make another project's files"
    exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Another project's files: a static library and an executable with debug
# sections, a read-only file, and a symbolic link to a folder.
populate() {  # populate ROOT
    mkdir -p "$1/lib" "$1/bin" "$1/include" "$1/share/vendor" "$scratch/elsewhere"
    printf 'int vendor(void) { return 42; }\n' >"$scratch/vendor.c"
    cc -g -c "$scratch/vendor.c" -o "$scratch/vendor.o"
    ar rc "$1/lib/libvendor.a" "$scratch/vendor.o"
    printf 'int main(void) { return 0; }\n' >"$scratch/tool.c"
    cc -g "$scratch/tool.c" -o "$1/bin/vendor-tool"
    printf 'vendor\n' >"$1/include/vendor.h"
    printf 'read only\n' >"$1/share/vendor/notes.txt"
    chmod 0444 "$1/share/vendor/notes.txt"
    ln -s "$scratch/elsewhere" "$1/lib/vendor-plugins"
    find "$1" -exec touch -h -d '2001-09-09 01:46:40' {} +
    readelf -S "$1/lib/libvendor.a" | grep -q '\.debug_info' || fail "the vendor library has no debug sections"
}

# Every file and link under ROOT, one a line, with its mode, time and
# bytes.
inventory() {  # inventory ROOT
    (cd "$1" && find . \( -type f -o -type l \) -printf '%p %M %T@\n' | sort | while read -r path mode time; do
        if [ -L "$path" ]; then sum=$(readlink "$path"); else sum=$(sha256sum <"$path" | cut -c1-64); fi
        echo "$path $mode $time $sum"
    done)
}

check_install() {  # check_install LABEL ROOT PREFIX [DESTDIR]
    label=$1 root=$2 prefix=$3
    populate "$root"
    inventory "$root" >"$scratch/before"
    DESTDIR=${4:-} cmake --install "$build" --config "$config" --prefix "$prefix" --strip >"$scratch/log" 2>&1 ||
        { cat "$scratch/log"; fail "$label: the install failed"; }
    ! grep -q -i 'warning' "$scratch/log" || { cat "$scratch/log"; fail "$label: the install warned"; }
    inventory "$root" | grep -F -x -v -f "$scratch/before" >"$scratch/changed" || true
    # The lines that are new or changed are the manifest's files, and only
    # those; it names them without the staging folder.
    sed "s|^$prefix|.|" "$build/install_manifest.txt" | sort >"$scratch/manifest"
    awk '{ print $1 }' "$scratch/changed" | sort -u >"$scratch/new"
    cmp -s "$scratch/new" "$scratch/manifest" || {
        diff "$scratch/manifest" "$scratch/new" || true
        fail "$label: the install changed more than its own files"
    }
    grep -q '^\./lib/libvendor.a ' "$scratch/before" || fail "$label: nothing to compare"
}

check_install "cmake --install --prefix" "$scratch/prefix" "$scratch/prefix"
check_install "cmake --install, staged" "$scratch/stage/usr" /usr "$scratch/stage"
echo "installed twice beside another project's files; none of them changed"
