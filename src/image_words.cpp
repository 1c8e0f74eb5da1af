// SPDX-License-Identifier: MIT
#include "image_words.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BOOTBLOCK_WIDE_WORDS 1
#endif

#if defined(BOOTBLOCK_WIDE_WORDS)
// Eight words a vector, in four vectors that do not wait for each other;
// the lanes wrap as the checksum does, so only their sum counts.
static constexpr size_t kWideTurn = 32;

__attribute__((target("avx2"))) static uint32_t sumWideWords(const uint32_t* words, size_t count)
{
    __m256i lanes0 = _mm256_setzero_si256();
    __m256i lanes1 = _mm256_setzero_si256();
    __m256i lanes2 = _mm256_setzero_si256();
    __m256i lanes3 = _mm256_setzero_si256();
    for (const uint32_t* word = words; word != words + count; word += kWideTurn) {
        const auto* vectors = reinterpret_cast<const __m256i*>(word);
        lanes0 = _mm256_add_epi32(lanes0, _mm256_loadu_si256(vectors));
        lanes1 = _mm256_add_epi32(lanes1, _mm256_loadu_si256(vectors + 1));
        lanes2 = _mm256_add_epi32(lanes2, _mm256_loadu_si256(vectors + 2));
        lanes3 = _mm256_add_epi32(lanes3, _mm256_loadu_si256(vectors + 3));
    }
    const __m256i lanes =
        _mm256_add_epi32(_mm256_add_epi32(lanes0, lanes1), _mm256_add_epi32(lanes2, lanes3));
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half));
}
#endif

bool imageWordsAreWide()
{
#if defined(BOOTBLOCK_WIDE_WORDS)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

void addImageWords(bootblock_sum* sum, const uint32_t* words, size_t count)
{
#if defined(BOOTBLOCK_WIDE_WORDS)
    // Only words wholly inside the image, in whole turns: the word the
    // image ends in, and those after it, are the reader's to judge. Taking
    // them leaves the sum as the reader's word call would: at a word
    // boundary, the count moved on, the words in the checksum.
    if (sum->bytes < sum->image_size && imageWordsAreWide()) {
        const uint64_t inImage = (sum->image_size - sum->bytes) / 4;
        const size_t bulk = (inImage < count ? static_cast<size_t>(inImage) : count) / kWideTurn * kWideTurn;
        if (bulk != 0) {
            sum->checksum += sumWideWords(words, bulk);
            sum->bytes += 4 * uint64_t{bulk};
            words += bulk;
            count -= bulk;
        }
    }
#endif
    bootblock_sum_add_words(sum, words, count);
}
