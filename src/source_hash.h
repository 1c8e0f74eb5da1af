// SPDX-License-Identifier: MIT
// A 64-bit hash of the bytes read from the source. Both passes take it, and
// the copy is good only when its hash is the first pass's: unlike the image
// checksum it covers every byte, the tail included, and it changes when
// bytes trade places. The result is the same however the bytes are cut
// into reads.
#pragma once

#include <cstdint>

// The hash works on 512-byte blocks of the stream, 64 words of 8 bytes, so
// that a whole chunk of the source is one block.
inline constexpr int32_t kHashBlockWords = 64;
inline constexpr int32_t kHashLanes = 8;

struct SourceHash {
    uint64_t lanes[kHashLanes];
    uint64_t length;       // bytes added so far
    uint64_t partialWord;  // the bytes of a word not yet complete
    bool wide;             // whole blocks take the AVX2 loop (where there is one)
};

void startSourceHash(SourceHash& hash);
void addSourceBytes(SourceHash& hash, const uint8_t* bytes, int32_t length);
uint64_t finishSourceHash(const SourceHash& hash);
