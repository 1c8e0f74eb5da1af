/* SPDX-License-Identifier: MIT */
/*
 * Checks boot images: a 512-byte block whose last 40 bytes are a
 * little-endian trailer, followed by the image it describes.
 *
 * Freestanding C99: this header and bootblock_reader.c need only
 * <stddef.h> and <stdint.h>, call no library function, allocate nothing and
 * keep no state of their own, and give the same answers on any byte order
 * and word size. Copy the two files into a loader's tree, or use the
 * installed library.
 *
 * A loader reads the 512-byte block and checks it (bootblock_check_block),
 * streams the image through bootblock_sum_add in pieces of any size, then
 * makes the final check (bootblock_sum_check). bootblock_check_image does
 * all three for an image already in memory.
 */
#ifndef BOOTBLOCK_READER_H
#define BOOTBLOCK_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOOTBLOCK_BLOCK_SIZE 512u
#define BOOTBLOCK_TRAILER_OFFSET 472u
#define BOOTBLOCK_MAGIC 0x424F4F54u /* "BOOT" */
#define BOOTBLOCK_TAG 0x43465631u
#define BOOTBLOCK_DATA_OFFSET 512u

/* Results, in the order the checks are made; each names the first check
 * that failed. */
typedef enum bootblock_result {
    BOOTBLOCK_OK = 0,
    BOOTBLOCK_TOO_SHORT,             /* fewer than 512 bytes */
    BOOTBLOCK_BAD_MAGIC,             /* the word at 472 */
    BOOTBLOCK_BAD_TAG,               /* the word at 476 */
    BOOTBLOCK_BAD_HEADER_CHECKSUM,   /* the word at 480 against the trailer */
    BOOTBLOCK_BAD_DATA_OFFSET,       /* the 64-bit value at 488 is not 512 */
    BOOTBLOCK_NONZERO_RESERVED,      /* bytes 0..471, 484..487 or 504..511 */
    BOOTBLOCK_BAD_IMAGE_SIZE,        /* the data is not image-size bytes long */
    BOOTBLOCK_BAD_IMAGE_CHECKSUM     /* the word at 500 against the image */
} bootblock_result;

/* How the data after the block is held against the image size. */
typedef enum bootblock_length_rule {
    BOOTBLOCK_STRICT = 0, /* the data is exactly the image */
    BOOTBLOCK_PADDED = 1  /* bytes after the image are allowed, and not summed */
} bootblock_length_rule;

/* The trailer's fields as stored, and the header checksum they give. */
typedef struct bootblock_trailer {
    uint32_t magic;
    uint32_t tag;
    uint32_t header_checksum;
    uint32_t reserved1;
    uint64_t data_offset;
    uint32_t image_size;
    uint32_t image_checksum;
    uint64_t reserved2;
    uint32_t computed_header_checksum; /* the sum of trailer words 0, 1 and 3 to 9 */
} bootblock_trailer;

/* The image checksum over data handed in pieces. Word boundaries follow
 * the data, not the pieces. Treat the fields as read-only. */
typedef struct bootblock_sum {
    uint32_t checksum;   /* the wrapping sum of the image's whole words so far */
    uint32_t image_size; /* bytes that are summed; later ones are only counted */
    uint64_t bytes;      /* bytes handed in so far */
    uint32_t partial_word;
    uint32_t partial_bytes;
} bootblock_sum;

/* Decodes the trailer of a 512-byte block into *trailer, whatever the
 * result, and checks everything the block alone can tell: magic, tag,
 * header checksum, data offset and reserved bytes, in that order. */
bootblock_result bootblock_check_block(const uint8_t *block, bootblock_trailer *trailer);

/* Starts a sum of an image of image_size bytes (the trailer's). */
void bootblock_sum_start(bootblock_sum *sum, uint32_t image_size);

/* Adds the next length bytes of the data after the block. */
void bootblock_sum_add(bootblock_sum *sum, const uint8_t *data, size_t length);

/* The final check of the data summed against the trailer: its length
 * under the rule, then the image checksum. *trailing, when trailing is not
 * null, is set to the bytes that followed the image. */
bootblock_result bootblock_sum_check(const bootblock_sum *sum, const bootblock_trailer *trailer,
                                     bootblock_length_rule rule, uint64_t *trailing);

/* Checks a whole image of length bytes in memory as the streaming calls
 * do: the block, then all the data after it. The result is the block's
 * fault if it has one, else that of bootblock_sum_check. trailer, sum and
 * trailing may each be null. Whatever the result, when length is at least
 * 512, *trailer is the decoded trailer, *sum the sum of the length - 512
 * bytes after the block under the trailer's image size, and *trailing the
 * bytes after the image, as bootblock_sum_check gives it; when it is not
 * (BOOTBLOCK_TOO_SHORT), every field of *trailer is 0, *sum is as
 * bootblock_sum_start(sum, 0) leaves it and *trailing is 0. */
bootblock_result bootblock_check_image(const uint8_t *image, size_t length, bootblock_length_rule rule,
                                       bootblock_trailer *trailer, bootblock_sum *sum, uint64_t *trailing);

/* A short fixed English text for a result: "OK", "too short", "bad magic",
 * ... "bad image checksum". Never null. */
const char *bootblock_result_text(bootblock_result result);

#ifdef __cplusplus
}
#endif

#endif
