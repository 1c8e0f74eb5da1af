/* SPDX-License-Identifier: MIT */
/* A loader's check of the image in its flash partition, and nothing else:
 * the vector table, then a reset handler that checks and waits. */
#include <bootblock_reader.h>

#define PARTITION ((const uint8_t *)0x08020000u)
#define PARTITION_BYTES (128u * 1024u)

extern uint32_t stack_top;
void reset(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)reset};

volatile bootblock_result last_result;

void reset(void)
{
    bootblock_trailer trailer;
    last_result = bootblock_check_block(PARTITION, &trailer);
    if (last_result == BOOTBLOCK_OK) {
        last_result = bootblock_check_fits(&trailer, PARTITION_BYTES);
    }
    if (last_result == BOOTBLOCK_OK) {
        last_result = bootblock_check_image(PARTITION, PARTITION_BYTES, BOOTBLOCK_PADDED, 0, 0, 0);
    }
    for (;;) {
    }
}
