#include "image_verify.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "boot_block.h"
#include "image_build.h"

static const char* blockFaultText(BlockFault fault)
{
    switch (fault) {
    case BlockFault::badMagic:
        return "bad magic";
    case BlockFault::badTag:
        return "bad tag";
    case BlockFault::badHeaderChecksum:
        return "bad header checksum";
    case BlockFault::badDataOffset:
        return "bad data offset";
    case BlockFault::nonzeroReserved:
        return "nonzero reserved bytes";
    case BlockFault::none:
        break;
    }
    return "";
}

static bool failed(const char* imageFileName, const char* reason)
{
    std::printf("%s: FAILED (%s)\n", imageFileName, reason);
    return false;
}

static bool failedToRead(const char* imageFileName, int fd)
{
    std::printf("%s: FAILED (cannot read: %s)\n", imageFileName, std::strerror(errno));
    if (fd != -1) {
        close(fd);
    }
    return false;
}

bool verifyImage(const char* imageFileName)
{
    const int fd = open(imageFileName, O_RDONLY);
    if (fd == -1) {
        return failedToRead(imageFileName, fd);
    }

    // The block may arrive in several reads; each asks for what is missing.
    uint8_t block[kBootBlockSize];
    int32_t blockBytes = 0;
    while (blockBytes < kBootBlockSize) {
        const ssize_t n = read(fd, block + blockBytes, static_cast<size_t>(kBootBlockSize - blockBytes));
        if (n < 0) {
            return failedToRead(imageFileName, fd);
        }
        if (n == 0) {
            close(fd);
            return failed(imageFileName, "too short");
        }
        blockBytes += static_cast<int32_t>(n);
    }
    const BlockCheck check = checkBootBlock(block);
    if (check.fault != BlockFault::none) {
        close(fd);
        return failed(imageFileName, blockFaultText(check.fault));
    }

    uint8_t chunk[kChunkSize];
    uint64_t imageBytes = 0;
    ImageSum imageSum{};
    for (;;) {
        const ssize_t n = read(fd, chunk, kChunkSize);
        if (n < 0) {
            return failedToRead(imageFileName, fd);
        }
        if (n == 0) {
            break;
        }
        addImageBytes(imageSum, chunk, static_cast<int32_t>(n));
        imageBytes += static_cast<uint64_t>(n);
        // Already too long: no need to read on, which may be forever.
        if (imageBytes > check.trailer.imageSize) {
            break;
        }
    }
    close(fd);

    if (imageBytes != check.trailer.imageSize) {
        return failed(imageFileName, "bad image size");
    }
    if (imageSum.sum != check.trailer.imageChecksum) {
        return failed(imageFileName, "bad image checksum");
    }
    std::printf("%s: OK\n", imageFileName);
    return true;
}
