/* SPDX-License-Identifier: MIT */
/* The payload, linked to run in place: at the partition (0x00010000) plus
 * the 512-byte block. It ends on a 4-byte boundary, so that its image has
 * no bytes that no checksum covers. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00010200, LENGTH = 192K - 512
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
SECTIONS
{
    .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
    .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
    stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
