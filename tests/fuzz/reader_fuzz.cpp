// SPDX-License-Identifier: MIT
// libFuzzer target for the reader. The input is an image; its length and
// last byte pick how it is cut into pieces, so that the conformance vectors
// serve as the seed corpus as they are. Every cut must give the answer and
// the sum of the one-call check, under both length rules, whatever the
// block holds, and a block the reader accepts must be the very block the
// writer makes for that size and checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "boot_block.h"
#include "bootblock_reader.h"

static bootblock_result streamed(const uint8_t* image, size_t length, uint32_t seed,
                                 bootblock_length_rule rule, bootblock_sum& sum)
{
    if (length < BOOTBLOCK_BLOCK_SIZE) {
        return BOOTBLOCK_TOO_SHORT;
    }
    bootblock_trailer trailer{};
    const bootblock_result blockResult = bootblock_check_block(image, &trailer);
    bootblock_sum_start(&sum, trailer.image_size);
    uint32_t state = seed;
    size_t at = BOOTBLOCK_BLOCK_SIZE;
    while (at < length) {
        state = state * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(length - at, (state >> 16) % 700);
        bootblock_sum_add(&sum, image + at, piece);
        at += piece;
    }
    const bootblock_result sumResult = bootblock_sum_check(&sum, &trailer, rule, nullptr);
    return blockResult != BOOTBLOCK_OK ? blockResult : sumResult;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* image = data;
    const size_t length = size;
    const uint32_t seed = static_cast<uint32_t>(length) ^ (length > 0 ? image[length - 1] : 0u) << 24;

    for (const bootblock_length_rule rule : {BOOTBLOCK_STRICT, BOOTBLOCK_PADDED}) {
        bootblock_trailer trailer{};
        bootblock_sum whole{};
        const bootblock_result once = bootblock_check_image(image, length, rule, &trailer, &whole, nullptr);
        bootblock_sum pieces{};
        if (streamed(image, length, seed, rule, pieces) != once) {
            std::abort();
        }
        if (once != BOOTBLOCK_TOO_SHORT &&
            (pieces.checksum != whole.checksum || pieces.bytes != whole.bytes)) {
            std::abort();
        }
        if (once == BOOTBLOCK_OK || once >= BOOTBLOCK_BAD_IMAGE_SIZE) {
            resetBootBlock();
            sealBootBlock(static_cast<int32_t>(trailer.image_size), trailer.image_checksum);
            if (std::memcmp(bootBlockBytes(), image, BOOTBLOCK_BLOCK_SIZE) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
