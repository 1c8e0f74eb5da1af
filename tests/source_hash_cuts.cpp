// SPDX-License-Identifier: MIT
// The source hash's portable loop on other machines (CI runs it under
// qemu-user on big-endian PowerPC): however one read cuts the bytes, the
// hash is that of the whole. Prints "N passed, N failed".
#include <cstdint>
#include <cstdio>

#include "source_hash.h"

static uint64_t hashCutAt(const uint8_t* bytes, int32_t length, int32_t cut)
{
    SourceHash hash{};
    startSourceHash(hash);
    addSourceBytes(hash, bytes, cut);
    addSourceBytes(hash, bytes + cut, length - cut);
    return finishSourceHash(hash);
}

int main()
{
    // Two whole blocks and a ragged end, so that cuts move where blocks start.
    constexpr int32_t kLength = 2 * 512 + 77;
    static uint8_t bytes[kLength];
    uint32_t state = 1;
    for (uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    const uint64_t whole = hashCutAt(bytes, kLength, 0);
    int passed = 0;
    int failed = 0;
    for (int32_t cut = 0; cut <= kLength; ++cut) {
        if (hashCutAt(bytes, kLength, cut) == whole) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: cut at %d\n", cut);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
