// SPDX-License-Identifier: MIT
// The boot block: a 512-byte block that precedes the image in the output,
// zero except for a 40-byte little-endian trailer in its last 40 bytes.
#pragma once

#include <cstdint>

inline constexpr int32_t kBootBlockSize = 512;
inline constexpr int32_t kTrailerOffset = 472;
inline constexpr int32_t kTrailerWords = 10;
inline constexpr uint32_t kBootMagic = 0x424F4F54;  // "BOOT"
inline constexpr uint32_t kBootTag = 0x43465631;

// The trailer's fields as values. On disk they are written field by field,
// never by copying this structure over the block.
struct BootTrailer {
    uint32_t magic;
    uint32_t tag;
    uint32_t headerChecksum;
    uint32_t reserved1;
    uint64_t dataOffset;
    uint32_t imageSize;
    uint32_t imageChecksum;
    uint64_t reserved2;
};

inline uint32_t loadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

void resetBootBlock();
uint32_t sealBootBlock(int32_t imageSize, uint32_t imageChecksum);
const uint8_t* bootBlockBytes();

// The writer's helpers over any 512-byte block.
void storeBootTrailer(uint8_t* block, const BootTrailer& trailer);
uint32_t computeHeaderChecksum(const uint8_t* block);
