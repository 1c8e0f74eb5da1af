// SPDX-License-Identifier: MIT
// The reader's streaming image sum, beside memchr over the same bytes (for
// a byte that is not there): over 64 MiB in memory, and over 64 KiB that
// stay in the cache. The sum should keep at least half of memchr's pace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bootblock_reader.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;
constexpr size_t kCachedSize = 64u << 10;

const std::vector<uint8_t>& buffer()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> filled(kBufferSize);
        uint32_t state = 1;
        for (uint8_t& byte : filled) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>((state >> 24) | 1);  // never zero
        }
        return filled;
    }();
    return bytes;
}

// range(0): the bytes summed, from the start of the buffer; range(1): the
// piece they are handed in.
void streamingSum(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = buffer();
    const auto length = static_cast<size_t>(state.range(0));
    const auto piece = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        bootblock_sum sum{};
        bootblock_sum_start(&sum, UINT32_MAX);
        for (size_t at = 0; at < length; at += piece) {
            bootblock_sum_add(&sum, bytes.data() + at, piece);
        }
        benchmark::DoNotOptimize(sum.checksum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void memchrAbsentByte(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = buffer();
    const auto length = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const void* found = std::memchr(bytes.data(), 0, length);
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
BENCHMARK(memchrAbsentByte)->Arg(kBufferSize)->Arg(kCachedSize)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
