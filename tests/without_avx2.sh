# SPDX-License-Identifier: MIT
# The tools on an x86-64 processor without AVX2, as QEMU's Nehalem is: each
# picks loops the processor can run, and gives what it gives natively.
#   without_avx2.sh BOOTBLOCK BOOTBLOCK_VERIFY EMULATOR
# Skips (77) under another emulator, off x86-64, without qemu-x86_64, or
# for a sanitizer build.
set -eu
tool=$1 verify=$2 emulator=$3
if [ -n "$emulator" ]; then
    echo "skipped under $emulator: the tools already run emulated"
    exit 77
fi
case $(uname -m) in x86_64) ;; *) echo "skipped: not an x86-64 machine"; exit 77 ;; esac
command -v qemu-x86_64 >/dev/null || { echo "skipped: qemu-x86_64 is not installed (Debian's qemu-user)"; exit 77; }
if ldd "$tool" 2>/dev/null | grep -q 'libasan\|libtsan'; then
    echo "skipped: a sanitizer's runtime does not run under qemu-user"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Long enough for every wide loop: many 512-byte blocks and a tail.
head -c 200003 /dev/urandom >src.bin
"$tool" -o native.img src.bin >native.out
status=0
qemu-x86_64 -cpu Nehalem "$tool" -o nehalem.img src.bin >nehalem.out || status=$?
[ "$status" = 0 ] || { echo "bootblock under Nehalem: status $status"; cat nehalem.out; exit 1; }
sed -i 's/nehalem.img/native.img/' nehalem.out
cmp native.out nehalem.out || { echo "the reports differ"; diff native.out nehalem.out; exit 1; }
cmp native.img nehalem.img || { echo "the images differ"; exit 1; }
qemu-x86_64 -cpu Nehalem "$verify" nehalem.img
echo "the same image and report under -cpu Nehalem"
