// SPDX-License-Identifier: MIT
// The reader's streaming image sum over 64 MiB in memory, beside memchr over
// the same bytes (for a byte that is not there): the sum should keep at
// least half of memchr's pace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bootblock_reader.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;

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

void streamingSum(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = buffer();
    const auto piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        bootblock_sum sum{};
        bootblock_sum_start(&sum, UINT32_MAX);
        for (size_t at = 0; at < bytes.size(); at += piece) {
            bootblock_sum_add(&sum, bytes.data() + at, piece);
        }
        benchmark::DoNotOptimize(sum.checksum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void memchrAbsentByte(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = buffer();
    for (auto _ : state) {
        const void* found = std::memchr(bytes.data(), 0, bytes.size());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

// Pieces of 64 KiB, as bootblock-verify reads; of 4 KiB, a flash page.
BENCHMARK(streamingSum)->Arg(64 << 10)->Arg(4 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(memchrAbsentByte)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
