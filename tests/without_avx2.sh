# SPDX-License-Identifier: MIT
# The tools on an x86-64 processor without AVX2, as QEMU's Nehalem is: each
# picks loops the processor can run, and gives what it gives natively.
#   without_avx2.sh BOOTBLOCK BOOTBLOCK_VERIFY EMULATOR VECTORS
# Skips (77) under another emulator, off x86-64, without qemu-x86_64, or
# for a sanitizer build.
set -eu
tool=$1 verify=$2 emulator=$3 vectors=$4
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
# The verifier's sums, wide natively and the reader's under Nehalem, over
# the conformance vectors, an image of many read buffers, and that image
# with one word changed near its end, cut short, and with a byte more.
cp "$vectors"/*.img .
head -c 1048579 /dev/urandom >big.bin
"$tool" -o big.img big.bin >/dev/null
cp big.img changed.img
printf '\377\377\377\377' | dd of=changed.img bs=1 seek=1048000 conv=notrunc 2>/dev/null
head -c 1049090 big.img >short.img
cat big.img big.bin | head -c 1049092 >long.img
for image in *.img; do
    "$verify" -s "$image" >native.out || true
    qemu-x86_64 -cpu Nehalem "$verify" -s "$image" >nehalem.out || true
    cmp -s native.out nehalem.out || { echo "bootblock-verify -s $image differs:"; diff native.out nehalem.out; exit 1; }
done
printf '%s\n' 'big.img: OK' 'changed.img: FAILED (bad image checksum)' 'short.img: FAILED (bad image size)' \
    'long.img: FAILED (bad image size)' >expected.out
qemu-x86_64 -cpu Nehalem "$verify" big.img changed.img short.img long.img >nehalem.out || true
cmp -s expected.out nehalem.out || { echo "the verdicts under Nehalem:"; diff expected.out nehalem.out; exit 1; }
echo "the same image, report and verdicts under -cpu Nehalem"
