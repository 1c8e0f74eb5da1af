/* SPDX-License-Identifier: MIT */
/* Where things live, for both boards the example boots on: QEMU's
 * mps2-an385 (Cortex-M3, code memory at 0) and microbit (Cortex-M0, 256 KiB
 * of flash at 0), with RAM at 0x20000000 on both. The loader takes the
 * first 64 KiB; the image partition follows it to the end of the flash. A
 * payload runs in place, linked at the partition plus the block. */
#ifndef BOARD_H
#define BOARD_H

#define PARTITION_ADDRESS 0x00010000u
#define PARTITION_BYTES 0x00030000u

#endif
