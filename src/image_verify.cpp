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

// Reads the image behind fd and returns why it fails, or nullptr when it is
// good; a read error leaves errno set and returns kCannotRead.
static const char kCannotRead[] = "cannot read";

static const char* checkImage(int fd)
{
    // The block may arrive in several reads; each asks for what is missing.
    uint8_t block[kBootBlockSize];
    int32_t blockBytes = 0;
    while (blockBytes < kBootBlockSize) {
        const ssize_t n = read(fd, block + blockBytes, static_cast<size_t>(kBootBlockSize - blockBytes));
        if (n < 0) {
            return kCannotRead;
        }
        if (n == 0) {
            return "too short";
        }
        blockBytes += static_cast<int32_t>(n);
    }
    const BlockCheck check = checkBootBlock(block);
    if (check.fault != BlockFault::none) {
        return blockFaultText(check.fault);
    }

    uint8_t chunk[kChunkSize];
    uint64_t imageBytes = 0;
    ImageSum imageSum{};
    for (;;) {
        const ssize_t n = read(fd, chunk, kChunkSize);
        if (n < 0) {
            return kCannotRead;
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
    if (imageBytes != check.trailer.imageSize) {
        return "bad image size";
    }
    if (imageSum.sum != check.trailer.imageChecksum) {
        return "bad image checksum";
    }
    return nullptr;
}

bool verifyImage(const char* imageFileName)
{
    const int fd = open(imageFileName, O_RDONLY);
    const char* fault = fd == -1 ? kCannotRead : checkImage(fd);
    if (fault == kCannotRead) {
        std::printf("%s: FAILED (cannot read: %s)\n", imageFileName, std::strerror(errno));
    } else if (fault != nullptr) {
        std::printf("%s: FAILED (%s)\n", imageFileName, fault);
    } else {
        std::printf("%s: OK\n", imageFileName);
    }
    if (fd != -1) {
        close(fd);
    }
    return fault == nullptr;
}
