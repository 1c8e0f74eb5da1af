// SPDX-License-Identifier: MIT
// Checking a boot image the way a loader does, with the loaders' own reader.
#pragma once

#include <cstdint>

struct VerifyOptions {
    bool padded;  // bytes after the image are allowed, and not summed
    bool show;    // print the trailer after each result line
    bool quiet;   // print no OK lines
    // The bytes the block and the image must fit in, such as a flash
    // partition's; 0 for no bound.
    uint64_t capacity;
};

// How one image came out; the order is that of the exit statuses.
enum class VerifyOutcome { good, failedCheck, unreadable };

// Checks one image, "-" meaning standard input, and prints its result line
// "<path>: OK" or "<path>: FAILED (<reason>)" on standard output, and with
// show its trailer after it.
VerifyOutcome verifyImage(const char* imageFileName, const VerifyOptions& options);
