/* SPDX-License-Identifier: MIT */
/* Sums KIB KiB of flash once, with the reader (bootblock_sum_add), or with
 * PLAIN defined, with a plain loop of aligned word loads, the limit for a
 * core; then ends the run through semihosting. bench/cortex_m_cost counts
 * the instructions. */
#include <stddef.h>
#include <stdint.h>

#include <bootblock_reader.h>

#include "semihosting.h"

extern uint32_t stack_top;
void start(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)start};
__attribute__((aligned(4))) static const uint8_t data[KIB * 1024] = {1, 2, 3};

void start(void)
{
    uint32_t checksum = 0;
#ifdef PLAIN
    const volatile uint32_t *words = (const volatile uint32_t *)(const void *)data;
    size_t i;
    for (i = 0; i < sizeof data / 4; ++i) {
        checksum += words[i];
    }
#else
    bootblock_sum sum;
    bootblock_sum_start(&sum, sizeof data);
    bootblock_sum_add(&sum, data, sizeof data);
    checksum = sum.checksum;
#endif
    semihosting_exit(checksum == 0x12345678u);
}
