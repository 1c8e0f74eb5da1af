// SPDX-License-Identifier: MIT
#include "boot_block.h"

#include <cstring>

// Byte offsets of the trailer's fields within the block.
static constexpr int32_t kMagicOffset = kTrailerOffset;
static constexpr int32_t kTagOffset = kTrailerOffset + 4;
static constexpr int32_t kHeaderChecksumOffset = kTrailerOffset + 8;
static constexpr int32_t kReserved1Offset = kTrailerOffset + 12;
static constexpr int32_t kDataOffsetOffset = kTrailerOffset + 16;
static constexpr int32_t kImageSizeOffset = kTrailerOffset + 24;
static constexpr int32_t kImageChecksumOffset = kTrailerOffset + 28;
static constexpr int32_t kReserved2Offset = kTrailerOffset + 32;

static_assert(kTrailerOffset + 4 * kTrailerWords == kBootBlockSize);

static uint8_t sBootBlock[kBootBlockSize];

static void storeLe64(uint8_t* p, uint64_t value)
{
    storeLe32(p, static_cast<uint32_t>(value));
    storeLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

void resetBootBlock()
{
    std::memset(sBootBlock, 0, sizeof sBootBlock);
}

uint32_t sealBootBlock(int32_t imageSize, uint32_t imageChecksum)
{
    BootTrailer trailer{};
    trailer.magic = kBootMagic;
    trailer.tag = kBootTag;
    trailer.dataOffset = kBootBlockSize;
    trailer.imageSize = static_cast<uint32_t>(imageSize);
    trailer.imageChecksum = imageChecksum;
    storeBootTrailer(sBootBlock, trailer);

    const uint32_t headerChecksum = computeHeaderChecksum(sBootBlock);
    storeLe32(sBootBlock + kHeaderChecksumOffset, headerChecksum);
    return headerChecksum;
}

const uint8_t* bootBlockBytes()
{
    return sBootBlock;
}

void storeBootTrailer(uint8_t* block, const BootTrailer& trailer)
{
    storeLe32(block + kMagicOffset, trailer.magic);
    storeLe32(block + kTagOffset, trailer.tag);
    storeLe32(block + kHeaderChecksumOffset, trailer.headerChecksum);
    storeLe32(block + kReserved1Offset, trailer.reserved1);
    storeLe64(block + kDataOffsetOffset, trailer.dataOffset);
    storeLe32(block + kImageSizeOffset, trailer.imageSize);
    storeLe32(block + kImageChecksumOffset, trailer.imageChecksum);
    storeLe64(block + kReserved2Offset, trailer.reserved2);
}

// The header checksum is the wrapping sum of the trailer's ten words with the
// checksum word itself left out, so a writer (whose checksum word is still
// zero) and a reader (whose word holds the stored sum) compute the same value.
uint32_t computeHeaderChecksum(const uint8_t* block)
{
    uint32_t sum = 0;
    for (int32_t offset = kTrailerOffset; offset < kBootBlockSize; offset += 4) {
        if (offset != kHeaderChecksumOffset) {
            sum += loadLe32(block + offset);
        }
    }
    return sum;
}
