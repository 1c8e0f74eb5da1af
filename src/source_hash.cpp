// SPDX-License-Identifier: MIT
#include "source_hash.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BOOTBLOCK_WIDE_BLOCKS 1
#endif

static constexpr int32_t kHashBlockSize = 8 * kHashBlockWords;
static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15;

// A distinct key for each word of a block, from a simple mixing generator.
struct BlockKeys {
    alignas(32) uint64_t word[kHashBlockWords];
};

static constexpr BlockKeys makeBlockKeys()
{
    BlockKeys keys{};
    uint64_t state = 0x243F6A8885A308D3;
    for (uint64_t& key : keys.word) {
        state += kMultiplier;
        uint64_t mixed = state;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EB;
        key = mixed ^ (mixed >> 31);
    }
    return keys;
}

static constexpr BlockKeys kKeys = makeBlockKeys();

// One word at its place in the block, added to lane place % 8. Keyed by its
// place, so that words trading places change the lanes; the product of the
// keyed word's halves makes a change nonlinear, and the word itself is
// added so that a zero half cannot hide the other.
static uint64_t wordTerm(uint64_t word, int32_t place)
{
    const uint64_t keyed = word ^ kKeys.word[place];
    return (keyed & 0xFFFFFFFF) * (keyed >> 32) + word;
}

// Between blocks every lane goes through a bijection that mixes all its
// bits, so that whole blocks cannot trade places either.
static void endBlock(SourceHash& hash)
{
    for (uint64_t& lane : hash.lanes) {
        lane = (lane ^ (lane >> 29)) * kMultiplier;
    }
}

// A whole block at the block's start: the loop a full chunk of the source
// takes. The vector form, on x86-64 and so little-endian, adds the same
// terms to the same lanes, two words at a time; the portable form is for
// machines without SSE2.
#if defined(__SSE2__)
static constexpr std::ptrdiff_t kStripeBytes = std::ptrdiff_t{8} * kHashLanes;

static __m128i addTerms(__m128i lanes, const uint8_t* words, const uint64_t* keys)
{
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    const __m128i keyed = _mm_xor_si128(data, _mm_load_si128(reinterpret_cast<const __m128i*>(keys)));
    const __m128i product = _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
    return _mm_add_epi64(lanes, _mm_add_epi64(product, data));
}

static void addBlock(SourceHash& hash, const uint8_t* block)
{
    auto* lanes = reinterpret_cast<__m128i*>(hash.lanes);
    __m128i lanes01 = _mm_loadu_si128(lanes);
    __m128i lanes23 = _mm_loadu_si128(lanes + 1);
    __m128i lanes45 = _mm_loadu_si128(lanes + 2);
    __m128i lanes67 = _mm_loadu_si128(lanes + 3);
    const uint64_t* keys = kKeys.word;
    for (const uint8_t* stripe = block; stripe != block + kHashBlockSize; stripe += kStripeBytes) {
        lanes01 = addTerms(lanes01, stripe, keys);
        lanes23 = addTerms(lanes23, stripe + 16, keys + 2);
        lanes45 = addTerms(lanes45, stripe + 32, keys + 4);
        lanes67 = addTerms(lanes67, stripe + 48, keys + 6);
        keys += kHashLanes;
    }
    _mm_storeu_si128(lanes, lanes01);
    _mm_storeu_si128(lanes + 1, lanes23);
    _mm_storeu_si128(lanes + 2, lanes45);
    _mm_storeu_si128(lanes + 3, lanes67);
    endBlock(hash);
}
#else
static void addBlock(SourceHash& hash, const uint8_t* block)
{
    // Words are little-endian, as addByte assembles them, so that a block
    // hashes the same whichever way its bytes arrive.
    uint64_t lanes[kHashLanes];
    std::memcpy(lanes, hash.lanes, sizeof lanes);
    for (int32_t place = 0; place < kHashBlockWords; ++place) {
        uint64_t word = 0;
        for (int32_t byte = 7; byte >= 0; --byte) {
            word = word << 8 | block[byte];
        }
        block += sizeof word;
        lanes[place % kHashLanes] += wordTerm(word, place);
    }
    std::memcpy(hash.lanes, lanes, sizeof lanes);
    endBlock(hash);
}
#endif

#if defined(BOOTBLOCK_WIDE_BLOCKS)
// The same terms, four words at a time, for processors with AVX2: half the
// instructions of the SSE2 loop.
__attribute__((target("avx2"))) static void addWideBlock(SourceHash& hash, const uint8_t* block)
{
    auto* lanes = reinterpret_cast<__m256i*>(hash.lanes);
    __m256i lanes0123 = _mm256_loadu_si256(lanes);
    __m256i lanes4567 = _mm256_loadu_si256(lanes + 1);
    const uint64_t* keys = kKeys.word;
    for (const uint8_t* stripe = block; stripe != block + kHashBlockSize; stripe += kStripeBytes) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe + 32));
        const __m256i keyedLow =
            _mm256_xor_si256(low, _mm256_load_si256(reinterpret_cast<const __m256i*>(keys)));
        const __m256i keyedHigh =
            _mm256_xor_si256(high, _mm256_load_si256(reinterpret_cast<const __m256i*>(keys + 4)));
        lanes0123 = _mm256_add_epi64(
            lanes0123, _mm256_add_epi64(_mm256_mul_epu32(keyedLow, _mm256_srli_epi64(keyedLow, 32)), low));
        lanes4567 = _mm256_add_epi64(
            lanes4567, _mm256_add_epi64(_mm256_mul_epu32(keyedHigh, _mm256_srli_epi64(keyedHigh, 32)), high));
        keys += kHashLanes;
    }
    _mm256_storeu_si256(lanes, lanes0123);
    _mm256_storeu_si256(lanes + 1, lanes4567);
    endBlock(hash);
}
#endif

// One byte at a time, for the bytes ahead of and behind whole blocks.
static void addByte(SourceHash& hash, uint8_t byte)
{
    const uint64_t inWord = hash.length % 8;
    hash.partialWord |= static_cast<uint64_t>(byte) << (8 * inWord);
    ++hash.length;
    if (inWord != 7) {
        return;
    }
    const auto place = static_cast<int32_t>((hash.length - 8) % kHashBlockSize / 8);
    hash.lanes[place % kHashLanes] += wordTerm(hash.partialWord, place);
    hash.partialWord = 0;
    if (place == kHashBlockWords - 1) {
        endBlock(hash);
    }
}

void startSourceHash(SourceHash& hash)
{
    hash = SourceHash{};
#if defined(BOOTBLOCK_WIDE_BLOCKS)
    hash.wide = __builtin_cpu_supports("avx2") != 0;
#endif
}

void addSourceBytes(SourceHash& hash, const uint8_t* bytes, int32_t length)
{
    int32_t used = 0;
    while (used < length && hash.length % kHashBlockSize != 0) {
        addByte(hash, bytes[used++]);
    }
    for (; length - used >= kHashBlockSize; used += kHashBlockSize) {
#if defined(BOOTBLOCK_WIDE_BLOCKS)
        if (hash.wide) {
            addWideBlock(hash, bytes + used);
        } else {
            addBlock(hash, bytes + used);
        }
#else
        addBlock(hash, bytes + used);
#endif
        hash.length += kHashBlockSize;
    }
    while (used < length) {
        addByte(hash, bytes[used++]);
    }
}

uint64_t finishSourceHash(const SourceHash& hash)
{
    uint64_t result = hash.length;
    for (const uint64_t lane : hash.lanes) {
        result = (result ^ lane) * kMultiplier;
        result ^= result >> 31;
    }
    result = (result ^ hash.partialWord) * kMultiplier;
    result ^= result >> 32;
    result *= 0xBF58476D1CE4E5B9;
    return result ^ (result >> 29);
}
