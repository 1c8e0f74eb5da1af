// SPDX-License-Identifier: MIT
// The reader's streaming image sum, as bytes and as words, beside memchr
// over the same bytes (for a byte that is not there): over 64 MiB in
// memory, and over 64 KiB that stay in the cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bootblock_reader.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;
constexpr size_t kCachedSize = 64u << 10;

// Held as words, so that the word call is handed them aligned, as a
// loader's buffer is; the byte call and memchr read the same bytes.
const std::vector<uint32_t>& words()
{
    static const std::vector<uint32_t> held = [] {
        std::vector<uint32_t> filled(kBufferSize / 4);
        uint32_t state = 1;
        for (uint32_t& word : filled) {
            word = 0;
            for (int k = 0; k < 4; ++k) {
                state = state * 1664525u + 1013904223u;
                word = word << 8 | ((state >> 24) | 1);  // no byte is zero
            }
        }
        return filled;
    }();
    return held;
}

const uint8_t* bytes()
{
    return reinterpret_cast<const uint8_t*>(words().data());
}

// range(0): the bytes summed, from the start of the buffer; range(1): the
// piece they are handed in.
void streamingSum(benchmark::State& state)
{
    const uint8_t* data = bytes();
    const auto length = static_cast<size_t>(state.range(0));
    const auto piece = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        bootblock_sum sum{};
        bootblock_sum_start(&sum, UINT32_MAX);
        for (size_t at = 0; at < length; at += piece) {
            bootblock_sum_add(&sum, data + at, piece);
        }
        benchmark::DoNotOptimize(sum.checksum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

// The same, through the word call.
void streamingWordSum(benchmark::State& state)
{
    const uint32_t* data = words().data();
    const auto length = static_cast<size_t>(state.range(0));
    const auto piece = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        bootblock_sum sum{};
        bootblock_sum_start(&sum, UINT32_MAX);
        for (size_t at = 0; at < length; at += piece) {
            bootblock_sum_add_words(&sum, data + at / 4, piece / 4);
        }
        benchmark::DoNotOptimize(sum.checksum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void memchrAbsentByte(benchmark::State& state)
{
    const uint8_t* data = bytes();
    const auto length = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const void* found = std::memchr(data, 0, length);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

}  // namespace

// Over 64 MiB in pieces of 256 KiB, as bootblock-verify reads, and of 4 KiB,
// a flash page; over 64 KiB in one piece, in the cache.
BENCHMARK(streamingSum)
    ->Args({kBufferSize, 256 << 10})
    ->Args({kBufferSize, 4 << 10})
    ->Args({kCachedSize, kCachedSize})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(streamingWordSum)
    ->Args({kBufferSize, 256 << 10})
    ->Args({kCachedSize, kCachedSize})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(memchrAbsentByte)->Arg(kBufferSize)->Arg(kCachedSize)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
