// SPDX-License-Identifier: MIT
#include "device_read_back.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "boot_block.h"
#include "progress_line.h"
#include "source_hash.h"

namespace {

// Reads of a mebibyte keep a card's reads long and the calls few. A kernel
// before Linux 6.0 wants the memory of a direct read aligned to the logical
// block size, which is never above a page there; later ones want less.
constexpr int32_t kPieceSize = 1 << 20;
alignas(4096) uint8_t sPiece[kPieceSize];

// Fills the piece with wanted bytes at the descriptor's offset; fewer at
// the device's end. -1 when a read fails.
int32_t readPiece(int fd, int32_t wanted)
{
    int32_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd, sPiece + got, static_cast<size_t>(wanted - got));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<int32_t>(n);
    }
    return got;
}

}  // namespace

ReadBack readBackImage(int fd, int64_t imageSize, uint64_t dataHash)
{
    // O_DIRECT reads the device itself, wherever the page cache holds the
    // bytes just written, on every kernel, and drops nothing that another
    // program caches. Its reads must cover whole logical blocks; the
    // descriptor has no other flag that F_SETFL would clear.
    int blockSize = 0;
    if (ioctl(fd, BLKSSZGET, &blockSize) == -1 || fcntl(fd, F_SETFL, O_DIRECT) == -1 ||
        lseek(fd, 0, SEEK_SET) == -1) {
        return ReadBack::failed;
    }
    if (blockSize <= 0 || kPieceSize % blockSize != 0) {
        errno = EINVAL;
        return ReadBack::failed;
    }
    SourceHash hash{};
    startSourceHash(hash);
    showProgressStep("verifying");
    for (int64_t at = 0; at < imageSize;) {
        const int64_t left = imageSize - at;
        const auto wanted = left < kPieceSize
                                ? static_cast<int32_t>((left + blockSize - 1) / blockSize * blockSize)
                                : kPieceSize;
        const int32_t got = readPiece(fd, wanted);
        if (got < 0) {
            return ReadBack::failed;
        }
        // A device that ends before the image holds less than it took.
        if (got < wanted && got < left) {
            return ReadBack::differs;
        }
        const int32_t used = left < got ? static_cast<int32_t>(left) : got;
        int32_t data = 0;
        if (at == 0) {
            if (std::memcmp(sPiece, bootBlockBytes(), kBootBlockSize) != 0) {
                return ReadBack::differs;
            }
            data = kBootBlockSize;
        }
        addSourceBytes(hash, sPiece + data, used - data);
        at += used;
        showProgressStep("verifying");
    }
    return finishSourceHash(hash) == dataHash ? ReadBack::same : ReadBack::differs;
}
