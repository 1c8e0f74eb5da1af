#include "image_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "bootblock_reader.h"

// Images are read in large pieces into one buffer, whatever their size.
static constexpr size_t kReadSize = 64 * 1024;
static uint8_t sReadBuffer[kReadSize];

struct ImageCheck {
    bootblock_result result;
    bool unreadable;  // a read failed; errno tells why
    bootblock_trailer trailer;
    bootblock_sum sum;
};

// Reads the image behind fd to the end, or until its result is known, and
// checks it. Moves bytes and nothing else: opening and closing are the
// caller's.
static ImageCheck checkImage(int fd)
{
    ImageCheck check{};
    uint8_t block[BOOTBLOCK_BLOCK_SIZE];
    size_t blockBytes = 0;
    for (;;) {
        const ssize_t n = read(fd, sReadBuffer, kReadSize);
        if (n < 0) {
            check.unreadable = true;
            return check;
        }
        if (n == 0) {
            break;
        }
        const auto count = static_cast<size_t>(n);
        size_t used = 0;
        if (blockBytes < BOOTBLOCK_BLOCK_SIZE) {
            used = std::min(count, BOOTBLOCK_BLOCK_SIZE - blockBytes);
            std::memcpy(block + blockBytes, sReadBuffer, used);
            blockBytes += used;
            if (blockBytes < BOOTBLOCK_BLOCK_SIZE) {
                continue;
            }
            check.result = bootblock_check_block(block, &check.trailer);
            if (check.result != BOOTBLOCK_OK) {
                return check;
            }
            bootblock_sum_start(&check.sum, check.trailer.image_size);
        }
        bootblock_sum_add(&check.sum, sReadBuffer + used, count - used);
        // Already too long: no need to read on, which may be forever.
        if (check.sum.bytes > check.trailer.image_size) {
            break;
        }
    }
    check.result = blockBytes < BOOTBLOCK_BLOCK_SIZE
                       ? BOOTBLOCK_TOO_SHORT
                       : bootblock_sum_check(&check.sum, &check.trailer, BOOTBLOCK_STRICT, nullptr);
    return check;
}

bool verifyImage(const char* imageFileName)
{
    const int fd = open(imageFileName, O_RDONLY);
    ImageCheck check{};
    check.unreadable = fd == -1;
    if (fd != -1) {
        check = checkImage(fd);
    }
    if (check.unreadable) {
        std::printf("%s: FAILED (cannot read: %s)\n", imageFileName, std::strerror(errno));
    } else if (check.result != BOOTBLOCK_OK) {
        std::printf("%s: FAILED (%s)\n", imageFileName, bootblock_result_text(check.result));
    } else {
        std::printf("%s: OK\n", imageFileName);
    }
    if (fd != -1) {
        close(fd);
    }
    return !check.unreadable && check.result == BOOTBLOCK_OK;
}
