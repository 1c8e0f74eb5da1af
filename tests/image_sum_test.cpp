// SPDX-License-Identifier: MIT
#include "image_build.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image_oracle.h"

namespace {

struct SumVector {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t sum;
};

// The expected sums read each word little-endian and add modulo 2^32. In "two words", 0x04030201 +
// 0x08070605 gives 0x0C0A0806. In "wraps", 0xFFFFFFFF + 2 leaves 1, and the ninth byte belongs to
// no whole word.
const SumVector kSumVectors[] = {
    {"empty", {}, 0},
    {"abc: no whole word", {'a', 'b', 'c'}, 0},
    {"one word", {0x01, 0x02, 0x03, 0x04}, 0x04030201},
    {"tail bytes never count", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x04030201},
    {"two words", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0C0A0806},
    {"wraps", {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0xFF}, 0x00000001},
};

TEST(ImageSum, SumImageWordsKnownAnswers)
{
    for (const SumVector& vector : kSumVectors) {
        SCOPED_TRACE(vector.name);
        EXPECT_EQ(sumImageWords(vector.bytes.data(), static_cast<int32_t>(vector.bytes.size())), vector.sum);
    }
}

TEST(ImageSum, FullChunkOfOnesWraps)
{
    const std::vector<uint8_t> chunk(kChunkSize, 0xFF);
    EXPECT_EQ(sumImageWords(chunk.data(), kChunkSize), 0xFFFFFF80u);  // 128 * (2^32 - 1)
}

std::vector<uint8_t> patternBytes(size_t length)
{
    const std::string bytes = scatteredBytes(length);
    return {bytes.begin(), bytes.end()};
}

// Each cut is an offset from the start of bytes, not a piece length, so cuts must not decrease or
// pass the end. For 7 bytes, {2, 2} feeds pieces of 2, 0 and 5 bytes.
uint32_t streamedSum(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts)
{
    ImageSum imageSum{};
    size_t from = 0;
    for (size_t cut : cuts) {
        addImageBytes(imageSum, bytes.data() + from, static_cast<int32_t>(cut - from));
        from = cut;
    }
    // The rest after the last cut goes in here, so an empty cuts list means one call with
    // everything.
    addImageBytes(imageSum, bytes.data() + from, static_cast<int32_t>(bytes.size() - from));
    return imageSum.sum;
}

// However the data is cut into pieces, the streamed sum is the sum of the
// whole words of the data taken in one piece.
TEST(ImageSum, StreamedSumIgnoresWhereTheReadsSplit)
{
    const size_t lengths[] = {0, 1, 3, 4, 7, 8, 13, 37};
    for (size_t length : lengths) {
        const std::vector<uint8_t> bytes = patternBytes(length);
        const uint32_t whole = sumImageWords(bytes.data(), static_cast<int32_t>(length));
        for (size_t first = 0; first <= length; ++first) {
            // Starting at first keeps the cuts in order, and second == first puts an empty piece
            // in the middle.
            for (size_t second = first; second <= length; ++second) {
                ASSERT_EQ(streamedSum(bytes, {first, second}), whole)
                    << "length " << length << " cut at " << first << " and " << second;
            }
        }
        std::vector<size_t> everyByte;
        // The last byte needs no cut, since streamedSum adds what remains. Lengths 0 and 1 leave
        // the list empty.
        for (size_t cut = 1; cut < length; ++cut) {
            everyByte.push_back(cut);
        }
        EXPECT_EQ(streamedSum(bytes, everyByte), whole) << "length " << length << " byte by byte";
    }
}

TEST(ImageSum, StreamedSumOverChunksMatchesAFileOfChunks)
{
    // The 3 extra bytes make a last piece too short for a word.
    const std::vector<uint8_t> bytes = patternBytes(3 * kChunkSize + 3);
    EXPECT_EQ(streamedSum(bytes, {kChunkSize, 2 * kChunkSize, 3 * kChunkSize}),
              sumImageWords(bytes.data(), static_cast<int32_t>(bytes.size())));
    // A short read splitting a word: the per-chunk rule and the stream differ.
    const uint32_t perChunk = sumImageWords(bytes.data(), 2) +
                              sumImageWords(bytes.data() + 2, static_cast<int32_t>(bytes.size() - 2));
    // Alone, the first 2 bytes add nothing, and the second call then forms its words from offset
    // 2, so it pairs different bytes than the stream does.
    EXPECT_NE(perChunk, streamedSum(bytes, {2}));
}

}  // namespace
