#include "boot_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

std::vector<uint8_t> blockBytes()
{
    return {bootBlockBytes(), bootBlockBytes() + kBootBlockSize};
}

std::vector<uint8_t> trailerBytes()
{
    return {bootBlockBytes() + kTrailerOffset, bootBlockBytes() + kBootBlockSize};
}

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
        for (int32_t i = 0; i < kTrailerOffset; ++i) {
            ASSERT_EQ(block[static_cast<size_t>(i)], 0) << "byte " << i;
        }
    }
}

TEST(BootBlock, ResetClearsAnEarlierSeal)
{
    resetBootBlock();
    sealBootBlock(12345, 0xDEADBEEF);
    resetBootBlock();
    EXPECT_EQ(blockBytes(), std::vector<uint8_t>(kBootBlockSize, 0));

    EXPECT_EQ(sealBootBlock(0, 0), 0x8595A785u);
}

TEST(BootBlock, ReaderRecomputesTheStoredHeaderChecksum)
{
    for (const SealVector& vector : kSealVectors) {
        SCOPED_TRACE(vector.name);
        resetBootBlock();
        const uint32_t sealed = sealBootBlock(vector.imageSize, vector.imageChecksum);
        const BootTrailer trailer = loadBootTrailer(bootBlockBytes());
        EXPECT_EQ(trailer.headerChecksum, sealed);
        EXPECT_EQ(computeHeaderChecksum(bootBlockBytes()), sealed);
    }
}

// Every field gets a value whose bytes are all distinct, so that a field
// stored at a wrong offset, in a wrong width or in the wrong order shows.
TEST(BootBlock, TrailerFieldsHaveTheirOwnOffsets)
{
    const BootTrailer trailer{0x03020100,         0x07060504, 0x0B0A0908, 0x0F0E0D0C,
                              0x1716151413121110, 0x1B1A1918, 0x1F1E1D1C, 0x2726252423222120};
    std::vector<uint8_t> block(kBootBlockSize, 0xEE);
    storeBootTrailer(block.data(), trailer);

    for (int32_t i = 0; i < kTrailerOffset; ++i) {
        ASSERT_EQ(block[static_cast<size_t>(i)], 0xEE) << "byte " << i << " outside the trailer";
    }
    for (int32_t i = 0; i < 4 * kTrailerWords; ++i) {
        ASSERT_EQ(block[static_cast<size_t>(kTrailerOffset + i)], i) << "trailer byte " << i;
    }

    const BootTrailer loaded = loadBootTrailer(block.data());
    EXPECT_EQ(loaded.magic, trailer.magic);
    EXPECT_EQ(loaded.tag, trailer.tag);
    EXPECT_EQ(loaded.headerChecksum, trailer.headerChecksum);
    EXPECT_EQ(loaded.reserved1, trailer.reserved1);
    EXPECT_EQ(loaded.dataOffset, trailer.dataOffset);
    EXPECT_EQ(loaded.imageSize, trailer.imageSize);
    EXPECT_EQ(loaded.imageChecksum, trailer.imageChecksum);
    EXPECT_EQ(loaded.reserved2, trailer.reserved2);
}

TEST(BootBlock, HeaderChecksumLeavesOutItsOwnWord)
{
    std::vector<uint8_t> block(kBootBlockSize, 0);
    for (int32_t word = 0; word < kTrailerWords; ++word) {
        storeLe32(block.data() + kTrailerOffset + 4 * word, 0x11111111u * static_cast<uint32_t>(word + 1));
    }
    // Word n holds (n + 1) * 0x11111111; the sum leaves out word 2.
    EXPECT_EQ(computeHeaderChecksum(block.data()), static_cast<uint32_t>(0x11111111u * (55 - 3)));
}

struct BlockChange {
    int32_t offset;
    uint8_t value;
    BlockFault fault;
};

// Each change is to a sealed block; the header checksum covers the trailer,
// so a change there that is not to the magic or tag shows as a bad sum.
TEST(BootBlock, CheckFindsTheFirstFault)
{
    const BlockChange changes[] = {
        {0, 0, BlockFault::none},
        {472, 0x55, BlockFault::badMagic},
        {479, 0x00, BlockFault::badTag},
        {482, 0x00, BlockFault::badHeaderChecksum},
        {485, 0x01, BlockFault::badHeaderChecksum},
        {489, 0x03, BlockFault::badHeaderChecksum},
        {0, 0x01, BlockFault::nonzeroReserved},
        {471, 0x80, BlockFault::nonzeroReserved},
    };
    for (const BlockChange& change : changes) {
        SCOPED_TRACE(change.offset);
        resetBootBlock();
        sealBootBlock(6, 0x04030201);
        std::vector<uint8_t> block = blockBytes();
        block[static_cast<size_t>(change.offset)] = change.value;
        const BlockCheck check = checkBootBlock(block.data());
        EXPECT_EQ(check.fault, change.fault);
        EXPECT_EQ(check.trailer.imageSize, 6u);
    }

    // Once the header checksum is made right again, the field's own check
    // is the one that fails.
    resetBootBlock();
    sealBootBlock(6, 0x04030201);
    std::vector<uint8_t> offset = blockBytes();
    offset[489] = 0x03;  // data offset 0x300
    storeLe32(offset.data() + 480, computeHeaderChecksum(offset.data()));
    EXPECT_EQ(checkBootBlock(offset.data()).fault, BlockFault::badDataOffset);

    std::vector<uint8_t> reserved = blockBytes();
    reserved[508] = 0x01;
    storeLe32(reserved.data() + 480, computeHeaderChecksum(reserved.data()));
    EXPECT_EQ(checkBootBlock(reserved.data()).fault, BlockFault::nonzeroReserved);
}

}  // namespace
