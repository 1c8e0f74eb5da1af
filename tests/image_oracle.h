// SPDX-License-Identifier: MIT
// The tests' own copy of the image format and of what the tool prints:
// written from the format's description, never from the tool's code, so
// that it can catch the tool being wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline const std::string kSeparatorLine = std::string(44, '-') + "\n";
// The usage line, with the program name the tool was started with.
inline std::string usageLine(const std::string& program)
{
    return "Usage: " + program + " -o <dstFileName>   <srcFileName>\n";
}

// The largest source the tool accepts: 2^31 - 1024 bytes.
inline constexpr int64_t kLargestSource = 2147482624;

// An earlier output that a failure must leave as it was.
inline const std::string kKeep = "an earlier image that must survive";

inline std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The report's three opening lines.
inline std::string reportHead(const std::string& src, const std::string& dst)
{
    return "Source file name: " + src + "\nOutput file name: " + dst + "\n" + kSeparatorLine;
}

inline std::string reportThrough(const std::string& src, const std::string& dst, int64_t size,
                                 uint32_t imageChecksum, uint32_t headerChecksum)
{
    return reportHead(src, dst) + "Input file size: " + std::to_string(size) +
           "\nSource file checksum: " + hex32(imageChecksum) +
           "\nBootblock checksum: " + hex32(headerChecksum) + "\n";
}

inline std::string fullReport(const std::string& src, const std::string& dst, int64_t size,
                              uint32_t imageChecksum, uint32_t headerChecksum)
{
    return reportThrough(src, dst, size, imageChecksum, headerChecksum) +
           "Output file size: " + std::to_string(size + 512) + "\n" + kSeparatorLine;
}

inline void putLe32(std::string& bytes, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

inline uint32_t getLe32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// The boot image of source: a zero block with the trailer in its last 40
// bytes, then the source.
inline std::string imageOf(const std::string& source, uint32_t imageChecksum, uint32_t headerChecksum)
{
    std::string image(512, '\0');
    putLe32(image, 472, 0x424F4F54);
    putLe32(image, 476, 0x43465631);
    putLe32(image, 480, headerChecksum);
    putLe32(image, 488, 512);
    putLe32(image, 496, static_cast<uint32_t>(source.size()));
    putLe32(image, 500, imageChecksum);
    return image + source;
}

// The bytes (i * 31 + 7) mod 256: no two neighbouring words alike.
inline std::string patternSource(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return bytes;
}

// Bytes of a linear congruential generator: no word repeats, unlike in
// patternSource.
inline std::string scatteredBytes(size_t length)
{
    std::string bytes(length, '\0');
    uint32_t state = 0x12345678;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The sum of the whole little-endian words of bytes, byte by byte.
inline uint32_t wordSum(const std::string& bytes)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size() / 4 * 4; ++i) {
        sum += static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * (i % 4));
    }
    return sum;
}

inline uint32_t headerSum(size_t size, uint32_t imageChecksum)
{
    return 0x424F4F54u + 0x43465631u + 512u + static_cast<uint32_t>(size) + imageChecksum;
}

// Makes the header checksum of image right again after a trailer field was
// changed: the sum of the trailer's words but its own.
inline void reseal(std::string& image)
{
    uint32_t sum = 0;
    for (size_t offset = 472; offset < 512; offset += 4) {
        if (offset != 480) {
            sum += getLe32(image, offset);
        }
    }
    putLe32(image, 480, sum);
}

inline const std::string kAbcImage = imageOf("abc", 0, 0x8595A788);
