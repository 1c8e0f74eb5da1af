/* SPDX-License-Identifier: MIT */
/* Sums KIB KiB of flash once, as a loader would, then ends the run through
 * semihosting; bench/cortex_m_cost counts the instructions. FORM is:
 *   1  bootblock_sum_add over all of it in one call
 *   2  bootblock_sum_add in 256-byte pieces
 *   3  bootblock_sum_add_words over all of it in one call
 *   4  bootblock_sum_add_words in 256-byte pieces
 *   0  a plain loop of aligned word loads, the limit for a core */
#include <stddef.h>
#include <stdint.h>

#include <bootblock_reader.h>

#include "semihosting.h"

extern uint32_t stack_top;
void start(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)start};
__attribute__((aligned(4))) static const uint8_t data[KIB * 1024] = {1, 2, 3};

enum { kPiece = 256 };

void start(void)
{
    uint32_t checksum = 0;
    const uint32_t *words = (const uint32_t *)(const void *)data;
    bootblock_sum sum;
    size_t at;
    bootblock_sum_start(&sum, sizeof data);
#if FORM == 0
    const volatile uint32_t *plain = words;
    for (at = 0; at < sizeof data / 4; ++at) {
        checksum += plain[at];
    }
#elif FORM == 1
    bootblock_sum_add(&sum, data, sizeof data);
#elif FORM == 2
    for (at = 0; at < sizeof data; at += kPiece) {
        bootblock_sum_add(&sum, data + at, kPiece);
    }
#elif FORM == 3
    bootblock_sum_add_words(&sum, words, sizeof data / 4);
#elif FORM == 4
    for (at = 0; at < sizeof data / 4; at += kPiece / 4) {
        bootblock_sum_add_words(&sum, words + at, kPiece / 4);
    }
#endif
    checksum += sum.checksum;
    semihosting_exit(checksum == 0x12345678u);
}
