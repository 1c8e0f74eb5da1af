// SPDX-License-Identifier: MIT
// The image checksum over the words of the data after the block, for the
// verifier: long runs of them in wide vectors where the processor has
// AVX2, everything else through the reader's own word call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootblock_reader.h"

// The same as bootblock_sum_add_words(sum, words, count), with the same
// requirements: the sum stands at a word boundary.
void addImageWords(bootblock_sum* sum, const uint32_t* words, size_t count);

// Whether addImageWords sums in wide vectors on this processor.
bool imageWordsAreWide();
