// SPDX-License-Identifier: MIT
#include "image_verify.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "bootblock_reader.h"
#include "image_words.h"

// Images are read in large pieces into one buffer, whatever their size.
// It is held as words, so that the data after the block can be summed as
// the words a loader reads; its bytes are read through a byte pointer.
static constexpr size_t kReadSize = size_t{256} * 1024;
static uint32_t sReadWords[kReadSize / 4];

// Adds a piece of the data after the block to the sum. Where this machine
// reads words as the image stores them (little-endian), the piece's whole
// words are summed as words whenever the sum stands at a word boundary and
// the piece starts on one; any other bytes go through the byte call.
// Either way the sum is the same.
static void addImageData(bootblock_sum* sum, size_t offset, size_t length)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (sum->partial_bytes == 0 && offset % 4 == 0) {
            const size_t words = length / 4;
            addImageWords(sum, sReadWords + offset / 4, words);
            offset += 4 * words;
            length -= 4 * words;
        }
    }
    bootblock_sum_add(sum, reinterpret_cast<const uint8_t*>(sReadWords) + offset, length);
}

struct ImageCheck {
    bootblock_result result;
    bool tooBig;      // the block and the image do not fit in the capacity
    bool unreadable;  // a read failed; errno tells why
    bool blockRead;   // the whole block was there, and the trailer decoded
    bootblock_trailer trailer;
    bootblock_sum sum;
    uint64_t trailing;  // bytes after the image
};

// Reads the image behind fd and checks it. It reads to the end when the
// whole file is to be shown, and otherwise stops as soon as the result is
// known, so that an endless stream still ends. Moves bytes and nothing
// else: opening and closing are the caller's.
static ImageCheck checkImage(int fd, const VerifyOptions& options)
{
    const bootblock_length_rule rule = options.padded ? BOOTBLOCK_PADDED : BOOTBLOCK_STRICT;
    ImageCheck check{};
    uint8_t block[BOOTBLOCK_BLOCK_SIZE];
    size_t blockBytes = 0;
    bootblock_result blockResult = BOOTBLOCK_OK;
    for (;;) {
        const ssize_t n = read(fd, sReadWords, kReadSize);
        if (n < 0) {
            check.unreadable = true;
            return check;
        }
        if (n == 0) {
            break;
        }
        const auto count = static_cast<size_t>(n);
        size_t used = 0;
        if (!check.blockRead) {
            used = std::min(count, BOOTBLOCK_BLOCK_SIZE - blockBytes);
            std::memcpy(block + blockBytes, sReadWords, used);
            blockBytes += used;
            if (blockBytes < BOOTBLOCK_BLOCK_SIZE) {
                continue;
            }
            check.blockRead = true;
            blockResult = bootblock_check_block(block, &check.trailer);
            // As a loader does, before it reads the image: the size is
            // whatever the block's writer chose.
            check.tooBig = blockResult == BOOTBLOCK_OK && options.capacity != 0 &&
                           bootblock_check_fits(&check.trailer, options.capacity) != BOOTBLOCK_OK;
            bootblock_sum_start(&check.sum, check.trailer.image_size);
            if ((blockResult != BOOTBLOCK_OK || check.tooBig) && !options.show) {
                break;
            }
        }
        addImageData(&check.sum, used, count - used);
        // The whole image is in, and with it the result when padding is
        // allowed; without, one byte more already fails.
        const uint64_t needed = check.trailer.image_size + (options.padded ? 0U : 1U);
        if (!options.show && check.sum.bytes >= needed) {
            break;
        }
    }
    if (!check.blockRead) {
        check.result = BOOTBLOCK_TOO_SHORT;
        return check;
    }
    // A failed block check comes first, but the sums are still shown.
    const bootblock_result sumResult = bootblock_sum_check(&check.sum, &check.trailer, rule, &check.trailing);
    check.result = blockResult != BOOTBLOCK_OK ? blockResult : sumResult;
    return check;
}

// The trailer, one field a line; stored values first, and beside each
// checked one what the file gives.
static void showTrailer(const ImageCheck& check, const VerifyOptions& options)
{
    const bootblock_trailer& trailer = check.trailer;
    std::printf("  magic: 0x%08" PRIx32 "\n", trailer.magic);
    std::printf("  tag: 0x%08" PRIx32 "\n", trailer.tag);
    std::printf("  header checksum: 0x%08" PRIx32 " (computed 0x%08" PRIx32 ")\n", trailer.header_checksum,
                trailer.computed_header_checksum);
    std::printf("  data offset: %" PRIu64 "\n", trailer.data_offset);
    if (options.padded) {
        std::printf("  image size: %" PRIu32 " (file holds %" PRIu64 ", %" PRIu64 " bytes after the image)\n",
                    trailer.image_size, check.sum.bytes, check.trailing);
    } else {
        std::printf("  image size: %" PRIu32 " (file holds %" PRIu64 ")\n", trailer.image_size,
                    check.sum.bytes);
    }
    std::printf("  image checksum: 0x%08" PRIx32 " (computed 0x%08" PRIx32 ")\n", trailer.image_checksum,
                check.sum.checksum);
    std::printf("  unchecked tail: %" PRIu32 " bytes\n", trailer.image_size % 4);
    if (options.capacity != 0) {
        std::printf("  capacity: %" PRIu64 " (block and image take %" PRIu64 ")\n", options.capacity,
                    uint64_t{BOOTBLOCK_DATA_OFFSET} + trailer.image_size);
    }
}

VerifyOutcome verifyImage(const char* imageFileName, const VerifyOptions& options)
{
    const bool standardInput = std::strcmp(imageFileName, "-") == 0;
    const int fd = standardInput ? STDIN_FILENO : open(imageFileName, O_RDONLY);
    ImageCheck check{};
    check.unreadable = fd == -1;
    if (fd != -1) {
        check = checkImage(fd, options);
    }

    VerifyOutcome outcome = VerifyOutcome::good;
    if (check.unreadable) {
        std::printf("%s: FAILED (cannot read: %s)\n", imageFileName, std::strerror(errno));
        outcome = VerifyOutcome::unreadable;
    } else if (check.tooBig) {
        std::printf("%s: FAILED (does not fit in capacity)\n", imageFileName);
        outcome = VerifyOutcome::failedCheck;
    } else if (check.result != BOOTBLOCK_OK) {
        std::printf("%s: FAILED (%s)\n", imageFileName, bootblock_result_text(check.result));
        outcome = VerifyOutcome::failedCheck;
    } else if (!options.quiet) {
        std::printf("%s: OK\n", imageFileName);
    }
    // Nothing more is shown of a file that could not be read to its end.
    const bool printed = outcome != VerifyOutcome::good || !options.quiet;
    if (options.show && printed && check.blockRead && !check.unreadable) {
        showTrailer(check, options);
    }
    if (fd != -1 && !standardInput) {
        close(fd);
    }
    return outcome;
}
