// SPDX-License-Identifier: MIT
// The source hash is only ever compared with itself within one run, so
// what matters is what it tells apart, and that reads cannot move it.
#include "source_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "image_oracle.h"

namespace {

// Whole blocks take the AVX2 loop where the processor has one; with wide
// false they take the SSE2 (or portable) loop instead.
uint64_t hashOf(const std::string& bytes, const std::vector<size_t>& cuts = {}, bool wide = true)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    SourceHash hash{};
    startSourceHash(hash);
    hash.wide = hash.wide && wide;
    size_t from = 0;
    for (size_t cut : cuts) {
        addSourceBytes(hash, data + from, static_cast<int32_t>(cut - from));
        from = cut;
    }
    addSourceBytes(hash, data + from, static_cast<int32_t>(bytes.size() - from));
    return finishSourceHash(hash);
}

class SourceHashLoops : public testing::TestWithParam<bool> {};

// However the reads cut the bytes, the hash is that of the whole, and every
// loop computes the same hash.
TEST_P(SourceHashLoops, EverySplitGivesTheSameHash)
{
    const bool wide = GetParam();
    const std::string blocks = scatteredBytes(5 * 512 + 77);
    const uint64_t wholeBlocks = hashOf(blocks, {}, wide);
    EXPECT_EQ(wholeBlocks, hashOf(blocks, {}, !wide));
    // A read that ends off a block boundary moves where the blocks start.
    for (size_t cut = 0; cut <= blocks.size(); ++cut) {
        ASSERT_EQ(hashOf(blocks, {cut}, wide), wholeBlocks) << "cut at " << cut;
    }
    for (size_t length : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 97u}) {
        const std::string bytes = scatteredBytes(length);
        const uint64_t whole = hashOf(bytes);
        for (size_t first = 0; first <= length; ++first) {
            for (size_t second = first; second <= length; ++second) {
                ASSERT_EQ(hashOf(bytes, {first, second}, wide), whole)
                    << "length " << length << " cut at " << first << " and " << second;
            }
        }
    }
}

// The hash is pinned, so that every machine, and every loop (AVX2, SSE2,
// and the portable one, which the portable build of these tests runs),
// computes the same function.
TEST_P(SourceHashLoops, KnownAnswers)
{
    const struct {
        const char* name;
        std::string bytes;
        uint64_t hash;
    } cases[] = {
        {"empty", "", 0x0000000000000000},
        {"abc", "abc", 0x2B9808571338E9D5},
        {"one block", patternSource(512), 0xE71C669F92E953B4},
        {"two blocks, not whole", scatteredBytes(1003), 0xF6257662FA6131AE},
        {"eight blocks of 0xFF", std::string(4096, '\xFF'), 0x1FC8FF26600CE699},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hashOf(c.bytes, {}, GetParam()), c.hash) << c.name;
    }
}

// The changes that the image checksum cannot see.
TEST_P(SourceHashLoops, ChangesTheChecksumMissesChangeTheHash)
{
    const bool wide = GetParam();
    const auto hashOf = [wide](const std::string& bytes) { return ::hashOf(bytes, {}, wide); };
    const std::string source = scatteredBytes(1003);
    const uint64_t original = hashOf(source);
    std::set<uint64_t> seen{original};

    // Words of 4 and of 8 bytes trading places; 8-byte words 64 bytes apart
    // fall in one lane, and only their places' keys tell them apart.
    for (size_t width : {4u, 8u}) {
        for (size_t a : {0u, 4u, 28u, 32u, 500u, 996u}) {
            for (size_t b : {4u, 8u, 36u, 64u, 512u, 1000u}) {
                if (b >= a + width && b + width <= source.size()) {
                    std::string exchanged = source;
                    std::swap_ranges(exchanged.begin() + static_cast<long>(a),
                                     exchanged.begin() + static_cast<long>(a + width),
                                     exchanged.begin() + static_cast<long>(b));
                    EXPECT_TRUE(seen.insert(hashOf(exchanged)).second)
                        << width << " bytes at " << a << " and " << b;
                }
            }
        }
    }
    // Every single bit, the tail's included.
    for (size_t byte = 0; byte < source.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = source;
            flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
            ASSERT_TRUE(seen.insert(hashOf(flipped)).second) << "byte " << byte << " bit " << bit;
        }
    }
    // The same top bit in two words of one lane: a plain multiply-and-add
    // hash would see the two changes cancel.
    std::string twice = source;
    twice[7] = static_cast<char>(twice[7] ^ 0x80);
    twice[39] = static_cast<char>(twice[39] ^ 0x80);
    EXPECT_NE(hashOf(twice), original);
    // Trailing zero bytes are bytes too.
    EXPECT_NE(hashOf(source + std::string(1, '\0')), original);
    EXPECT_NE(hashOf(std::string(32, '\0')), hashOf(std::string(33, '\0')));
}

INSTANTIATE_TEST_SUITE_P(SourceHash, SourceHashLoops, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "wide" : "narrow";
                         });

}  // namespace
