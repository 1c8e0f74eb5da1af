// SPDX-License-Identifier: MIT
#include "boot_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

// Checks the boot block's sealing, resetting and header checksum against fixed answers. The block
// under test is one shared buffer behind bootBlockBytes, so each test that seals it resets it
// first, and the helpers copy its bytes out for comparison. The checksum test instead fills a
// block of its own.
std::vector<uint8_t> blockBytes()
{
    return {bootBlockBytes(), bootBlockBytes() + kBootBlockSize};
}

std::vector<uint8_t> trailerBytes()
{
    return {bootBlockBytes() + kTrailerOffset, bootBlockBytes() + kBootBlockSize};
}

// One call of sealBootBlock and what it must leave. In the vectors the header sum grows by the
// size and the image checksum: 0x8595A785 + 6 + 0x04030201 = 0x8998A98C.
struct SealVector {
    const char* name;
    int32_t imageSize;
    uint32_t imageChecksum;
    uint32_t headerChecksum;
    const char* trailer;  // the 40 bytes from offset 472, in hex
};

// Known answers, written out byte for byte as a loader sees them.
const SealVector kSealVectors[] = {
    {"empty image", 0, 0, 0x8595A785,
     "54 4F 4F 42 31 56 46 43 85 A7 95 85 00 00 00 00 00 02 00 00 00 00 00 00"
     " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"abc", 3, 0, 0x8595A788,
     "54 4F 4F 42 31 56 46 43 88 A7 95 85 00 00 00 00 00 02 00 00 00 00 00 00"
     " 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"01 02 03 04 05 06", 6, 0x04030201, 0x8998A98C,
     "54 4F 4F 42 31 56 46 43 8C A9 98 89 00 00 00 00 00 02 00 00 00 00 00 00"
     " 06 00 00 00 01 02 03 04 00 00 00 00 00 00 00 00"},
    // The header sum wraps twice; nothing may carry into reserved1 or into
    // the neighbouring halves of the size slot.
    {"sums wrap", 0x7FFFFFFF, 0xFFFFFFFF, 0x0595A783,
     "54 4F 4F 42 31 56 46 43 83 A7 95 05 00 00 00 00 00 02 00 00 00 00 00 00"
     " FF FF FF 7F FF FF FF FF 00 00 00 00 00 00 00 00"},
};

// Reads into an unsigned because extracting into a uint8_t would take a single character, not a
// hex number. The loop ends when the text runs out.
std::vector<uint8_t> bytesFromHex(const char* hex)
{
    std::vector<uint8_t> bytes;
    std::istringstream text(hex);
    unsigned value = 0;
    while (text >> std::hex >> value) {
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

TEST(BootBlock, SealWritesKnownTrailers)
{
    for (const SealVector& vector : kSealVectors) {
        SCOPED_TRACE(vector.name);
        resetBootBlock();
        EXPECT_EQ(sealBootBlock(vector.imageSize, vector.imageChecksum), vector.headerChecksum);
        EXPECT_EQ(trailerBytes(), bytesFromHex(vector.trailer));

        const std::vector<uint8_t> block = blockBytes();
        // Sealing must leave everything before the trailer zero. ASSERT stops at the first wrong
        // byte instead of reporting hundreds.
        for (int32_t i = 0; i < kTrailerOffset; ++i) {
            ASSERT_EQ(block[static_cast<size_t>(i)], 0) << "byte " << i;
        }
    }
}

// Seals with nonzero values first, so that leftovers would show in the bytes or in the next
// checksum, which must equal that of the empty image.
TEST(BootBlock, ResetClearsAnEarlierSeal)
{
    resetBootBlock();
    sealBootBlock(12345, 0xDEADBEEF);
    resetBootBlock();
    EXPECT_EQ(blockBytes(), std::vector<uint8_t>(kBootBlockSize, 0));

    EXPECT_EQ(sealBootBlock(0, 0), 0x8595A785u);
}

// Each word holds a different multiple, so leaving out the wrong one changes the sum. Words 0 to 9
// add up to 55 multiples, less 3 for word 2: 52 * 0x11111111, which wraps to 0x77777774.
TEST(BootBlock, HeaderChecksumLeavesOutItsOwnWord)
{
    std::vector<uint8_t> block(kBootBlockSize, 0);
    for (int32_t word = 0; word < kTrailerWords; ++word) {
        storeLe32(block.data() + kTrailerOffset + 4 * word, 0x11111111u * static_cast<uint32_t>(word + 1));
    }
    // Word n holds (n + 1) * 0x11111111; the sum leaves out word 2.
    EXPECT_EQ(computeHeaderChecksum(block.data()), static_cast<uint32_t>(0x11111111u * (55 - 3)));
}

}  // namespace
