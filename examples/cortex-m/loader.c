/* SPDX-License-Identifier: MIT */
/* A reference loader: checks the boot image in its flash partition with
 * the reader, refusing it with one line, and otherwise starts the payload
 * that the image holds, in place.
 *
 * The payload is linked to run at PARTITION_ADDRESS + BOOTBLOCK_DATA_OFFSET
 * and begins with its vector table: the initial stack pointer, then the
 * reset handler. 512 bytes meets the table's alignment on every M-profile
 * core (a table of up to 128 entries). */
#include <stddef.h>
#include <stdint.h>

#include <bootblock_reader.h>

#include "board.h"
#include "semihosting.h"

extern uint32_t stack_top;
void reset(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)reset};

/* The flash is read in pages, as from a part that cannot be read in place;
 * the sum does not care how the image is cut. */
#define PAGE_BYTES 256u

static void refuse(const char *reason)
{
    semihosting_write("loader: image refused: ");
    semihosting_write(reason);
    semihosting_write("\n");
    semihosting_exit(1);
}

static void copy(uint8_t *to, const uint8_t *from, uint32_t length)
{
    while (length-- > 0) {
        *to++ = *from++;
    }
}

/* Starts the payload at entry: its vector table, its stack, its reset. */
static void start(const uint32_t *entry)
{
#if defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__) || defined(__ARM_ARCH_8M_MAIN__)
    /* VTOR; ARMv6-M cores such as the Cortex-M0 have none, and the payload
     * then runs with the loader's table, with its interrupts off. */
    *(volatile uint32_t *)0xE000ED08u = (uint32_t)(uintptr_t)entry;
#endif
    __asm__ volatile("msr msp, %0\n\tbx %1" : : "r"(entry[0]), "r"(entry[1]) : "memory");
    for (;;) {
    }
}

void reset(void)
{
    const uint8_t *partition = (const uint8_t *)(uintptr_t)PARTITION_ADDRESS;
    uint8_t page[PAGE_BYTES];
    bootblock_trailer trailer;
    bootblock_sum sum;
    bootblock_result result;
    uint32_t done;

    {
        uint8_t block[BOOTBLOCK_BLOCK_SIZE];
        copy(block, partition, BOOTBLOCK_BLOCK_SIZE);
        result = bootblock_check_block(block, &trailer);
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
    for (done = 0; done < trailer.image_size;) {
        const uint32_t left = trailer.image_size - done;
        const uint32_t n = left < PAGE_BYTES ? left : PAGE_BYTES;
        copy(page, partition + BOOTBLOCK_DATA_OFFSET + done, n);
        bootblock_sum_add(&sum, page, n);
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
