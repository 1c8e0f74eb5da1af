/* SPDX-License-Identifier: MIT */
/* A reference loader: checks the boot image in its flash partition with
 * the reader, refusing it with one line, and otherwise starts the payload
 * that the image holds, in place. PARTITION_ADDRESS and PARTITION_BYTES
 * come from the build, which takes them from the board's settings.
 *
 * The payload is linked to run at PARTITION_ADDRESS + BOOTBLOCK_DATA_OFFSET
 * and begins with its vector table: the initial stack pointer, then the
 * reset handler. 512 bytes meets the table's alignment on every M-profile
 * core (a table of up to 128 entries). */
#include <stddef.h>
#include <stdint.h>

#include <bootblock_reader.h>

#include "semihosting.h"

/* VTOR is architectural on ARMv7-M and ARMv8-M Mainline, optional on
 * ARMv6-M (the Cortex-M0 has none, an M0+ may) and ARMv8-M Baseline (the
 * Cortex-M23): the board's setting says, where it is given. */
#ifndef BOARD_HAS_VTOR
#if defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__) || defined(__ARM_ARCH_8M_MAIN__)
#define BOARD_HAS_VTOR 1
#else
#define BOARD_HAS_VTOR 0
#endif
#endif

extern uint32_t stack_top;
void reset(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)reset};

/* The flash is read in pages of words, as from a part that cannot be read
 * in place; the sum does not care how the image is cut, and takes whole
 * words as the core read them. */
#define PAGE_WORDS 64u

static void refuse(const char *reason)
{
    semihosting_write("loader: image refused: ");
    semihosting_write(reason);
    semihosting_write("\n");
    semihosting_exit(1);
}

static void copy(uint32_t *to, const uint32_t *from, uint32_t count)
{
    while (count-- > 0) {
        *to++ = *from++;
    }
}

/* Starts the payload at entry: its vector table, its stack, its reset. */
static void start(const uint32_t *entry)
{
#if BOARD_HAS_VTOR
    *(volatile uint32_t *)0xE000ED08u = (uint32_t)(uintptr_t)entry;
#endif
    /* Without one, the payload runs with the loader's table, with its
     * interrupts off. */
    __asm__ volatile("msr msp, %0\n\tbx %1" : : "r"(entry[0]), "r"(entry[1]) : "memory");
    for (;;) {
    }
}

void reset(void)
{
    const uint32_t *partition = (const uint32_t *)(uintptr_t)PARTITION_ADDRESS;
    uint32_t page[PAGE_WORDS];
    bootblock_trailer trailer;
    bootblock_sum sum;
    bootblock_result result;
    uint32_t done;

    {
        uint32_t block[BOOTBLOCK_BLOCK_SIZE / 4];
        copy(block, partition, BOOTBLOCK_BLOCK_SIZE / 4);
        result = bootblock_check_block((const uint8_t *)block, &trailer);
    }
    if (result == BOOTBLOCK_OK) {
        /* The image size is whatever the block says: bound it before
         * reading that much. */
        result = bootblock_check_fits(&trailer, PARTITION_BYTES);
    }
    if (result != BOOTBLOCK_OK) {
        refuse(bootblock_result_text(result));
    }
    /* The format sums whole words only: refuse bytes that nothing checks. */
    if (trailer.image_size % 4u != 0u) {
        refuse("the image ends in bytes no checksum covers (build it padded to a whole word)");
    }
    bootblock_sum_start(&sum, trailer.image_size);
    for (done = 0; done < trailer.image_size / 4u;) {
        const uint32_t left = trailer.image_size / 4u - done;
        const uint32_t n = left < PAGE_WORDS ? left : PAGE_WORDS;
        copy(page, partition + BOOTBLOCK_DATA_OFFSET / 4u + done, n);
        bootblock_sum_add_words(&sum, page, n);
        done += n;
    }
    /* The partition may hold more than the image: check it as padded. */
    result = bootblock_sum_check(&sum, &trailer, BOOTBLOCK_PADDED, NULL);
    if (result != BOOTBLOCK_OK) {
        refuse(bootblock_result_text(result));
    }
    /* The payload runs from the flash that was checked, in place; a loader
     * that copies it to RAM must check the copy it runs instead. */
    start((const uint32_t *)(uintptr_t)(PARTITION_ADDRESS + BOOTBLOCK_DATA_OFFSET));
}
