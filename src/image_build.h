// SPDX-License-Identifier: MIT
// Building a boot image: the two passes over the source and the image
// checksum.
#pragma once

#include <cstdint>

inline constexpr int32_t kChunkSize = 512;

// The largest source accepted. With it every byte count, the trailer's size
// and the output size fit a signed 32-bit integer, even when the last read
// of a source that grew straddles the size found at the start.
inline constexpr int32_t kMaxSourceSize = INT32_MAX - 1023;

// The image checksum as a loader computes it over a stream of bytes: the
// wrapping sum of the whole little-endian words of the data, the word
// boundaries following the data rather than the reads. A partial word is
// carried into the next call and never counted unless completed.
struct ImageSum {
    uint32_t sum;
    uint32_t partialWord;
    int32_t partialBytes;
};

uint32_t sumImageWords(const uint8_t* chunk, int32_t length);
void addImageBytes(ImageSum& imageSum, const uint8_t* bytes, int32_t length);

// Builds the boot image and returns the output size. Returns only on
// success; any failure is reported on standard output and ends the process.
int32_t buildBootImage(const char* srcFileName, const char* dstFileName);
