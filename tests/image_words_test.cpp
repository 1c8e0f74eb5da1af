// SPDX-License-Identifier: MIT
// The verifier's word sum against the reader's own word call: the same
// state after every call, wherever the image ends and whatever came first.
#include "image_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bootblock_reader.h"

namespace {

// Words whose lanes wrap many times over, so that a lane lost or added
// twice shows.
std::vector<uint32_t> scatteredWords(size_t count)
{
    std::vector<uint32_t> words(count);
    uint32_t state = 0x9E3779B9;
    for (uint32_t& word : words) {
        state = state * 1664525 + 1013904223;
        word = state | 0xF0000000;
    }
    return words;
}

bool sameSum(const bootblock_sum& a, const bootblock_sum& b)
{
    return a.checksum == b.checksum && a.image_size == b.image_size && a.bytes == b.bytes &&
           a.partial_word == b.partial_word && a.partial_bytes == b.partial_bytes;
}

// Every count of words up to a few wide turns, and the image ending before
// them, inside them (on a word, inside one), at their end and after it,
// from a sum that starts fresh or has words in it already.
TEST(ImageWords, SameStateAsTheReadersWordCall)
{
    const std::vector<uint32_t> words = scatteredWords(300);
    const uint64_t alreadyRead[] = {0, 4, 1024};
    for (const uint64_t before : alreadyRead) {
        for (size_t count = 0; count <= words.size(); ++count) {
            const uint64_t ends[] = {0,
                                     1,
                                     2 * count,
                                     4 * count - 4,
                                     4 * count - 3,
                                     4 * count - 1,
                                     4 * count,
                                     4 * count + 1,
                                     4 * count + 4,
                                     4 * count + 4096};
            for (const uint64_t end : ends) {
                if (end > 4 * uint64_t{count} + 4096) {
                    continue;  // a count of 0 wraps the ends below it
                }
                bootblock_sum reader{};
                bootblock_sum_start(&reader, static_cast<uint32_t>(before + end));
                bootblock_sum_add_words(&reader, words.data(), static_cast<size_t>(before / 4));
                bootblock_sum wide = reader;
                bootblock_sum_add_words(&reader, words.data(), count);
                addImageWords(&wide, words.data(), count);
                ASSERT_TRUE(sameSum(wide, reader))
                    << before << " bytes before, " << count << " words, image ends " << end << " bytes in";
            }
        }
    }
}

// A read buffer's worth, in the pieces a short read leaves, adds up to the
// sum in one call.
TEST(ImageWords, PiecesAddUpToTheWhole)
{
    const std::vector<uint32_t> words = scatteredWords(65536);
    const auto imageSize = static_cast<uint32_t>(4 * words.size() - 2);
    bootblock_sum whole{};
    bootblock_sum_start(&whole, imageSize);
    bootblock_sum_add_words(&whole, words.data(), words.size());
    const size_t cuts[] = {0, 1, 31, 32, 33, 4096, 65535};
    for (const size_t cut : cuts) {
        bootblock_sum pieces{};
        bootblock_sum_start(&pieces, imageSize);
        addImageWords(&pieces, words.data(), cut);
        addImageWords(&pieces, words.data() + cut, words.size() - cut);
        EXPECT_TRUE(sameSum(pieces, whole)) << "cut at word " << cut;
    }
    EXPECT_EQ(whole.partial_bytes, 2U);
}

}  // namespace
