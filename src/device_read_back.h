// SPDX-License-Identifier: MIT
// Reading a device output back once it is synced, past the page cache, so
// that status 0 means the device itself returns the image: a card that
// wraps its writes onto earlier blocks, or returns other bytes than it was
// given, is caught here, where the kernel reports nothing.
#pragma once

#include <cstdint>

enum class ReadBack {
    same,     // the device returns the block and the data
    differs,  // other bytes, or fewer
    failed    // a call failed; errno says why
};

// Reads the first imageSize bytes of the block device open for reading and
// writing on fd from the device, and compares the first 512 with the boot
// block and the rest with dataHash, the source's hash. Leaves fd reading
// past the page cache, at an offset of its own.
ReadBack readBackImage(int fd, int64_t imageSize, uint64_t dataHash);
