/* SPDX-License-Identifier: MIT */
/* The reader over the conformance vectors and a few corruptions of each,
 * in plain C, so that it can run on other machines (under qemu-user, say):
 *
 *   reader_vectors DIR    DIR holds empty.img, abc.img, 01-06.img, 513.img
 *                         and wrap.img
 *
 * Prints one line for each failed check, then "N passed, N failed". */
#include <stdio.h>
#include <string.h>

#include "bootblock_reader.h"

static unsigned passed;
static unsigned failed;

static void expect(int ok, const char *image, const char *what)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s: %s\n", image, what);
    }
}

/* The image streamed through the reader in pieces of the given size. */
static bootblock_result streamed(const uint8_t *image, size_t length, size_t piece, bootblock_length_rule rule)
{
    bootblock_trailer trailer;
    bootblock_sum sum;
    bootblock_result result;
    size_t at = BOOTBLOCK_BLOCK_SIZE;
    if (length < BOOTBLOCK_BLOCK_SIZE) {
        return BOOTBLOCK_TOO_SHORT;
    }
    result = bootblock_check_block(image, &trailer);
    if (result != BOOTBLOCK_OK) {
        return result;
    }
    bootblock_sum_start(&sum, trailer.image_size);
    while (at < length) {
        const size_t n = length - at < piece ? length - at : piece;
        bootblock_sum_add(&sum, image + at, n);
        at += n;
    }
    return bootblock_sum_check(&sum, &trailer, rule, NULL);
}

struct vector {
    const char *name;
    uint32_t image_size;
    uint32_t image_checksum;
    uint32_t header_checksum;
};

static const struct vector vectors[] = {
    {"empty.img", 0, 0x00000000u, 0x8595A785u}, {"abc.img", 3, 0x00000000u, 0x8595A788u},
    {"01-06.img", 6, 0x04030201u, 0x8998A98Cu}, {"513.img", 513, 0x3FC04080u, 0xC555EA06u},
    {"wrap.img", 4096, 0xFFFFFC00u, 0x8595B385u},
};

/* Each result's text, and the text for a value past the last. */
static const struct {
    bootblock_result result;
    const char *text;
} texts[] = {
    {BOOTBLOCK_OK, "OK"},
    {BOOTBLOCK_TOO_SHORT, "too short"},
    {BOOTBLOCK_BAD_MAGIC, "bad magic"},
    {BOOTBLOCK_BAD_TAG, "bad tag"},
    {BOOTBLOCK_BAD_HEADER_CHECKSUM, "bad header checksum"},
    {BOOTBLOCK_BAD_DATA_OFFSET, "bad data offset"},
    {BOOTBLOCK_NONZERO_RESERVED, "nonzero reserved bytes"},
    {BOOTBLOCK_BAD_IMAGE_SIZE, "bad image size"},
    {BOOTBLOCK_BAD_IMAGE_CHECKSUM, "bad image checksum"},
    {(bootblock_result)(BOOTBLOCK_BAD_IMAGE_CHECKSUM + 1), "unknown result"},
};

/* Room for the largest vector (wrap.img, 4,608 bytes), small enough for a
 * Cortex-M0 board with 16 KiB of RAM. */
static uint8_t image[5120];
/* Also the image's data as words, which bytes may alias but not the other
 * way round, with room for a round of 64 words past the largest. */
static uint32_t changed_words[(sizeof image + 512) / 4];
static uint8_t *const changed = (uint8_t *)changed_words;

/* The image's data summed as a loader that reads whole words has it: the
 * words, here in changed_words, in pieces of the given count, then the
 * bytes after the last whole word. flip is xor-ed into the second word. */
static bootblock_result summed_as_words(const uint8_t *image_bytes, size_t length, size_t piece, uint32_t flip)
{
    bootblock_trailer trailer;
    bootblock_sum sum;
    const size_t count = (length - BOOTBLOCK_BLOCK_SIZE) / 4;
    size_t i;
    bootblock_result result = bootblock_check_block(image_bytes, &trailer);
    if (result != BOOTBLOCK_OK) {
        return result;
    }
    for (i = 0; i < count; ++i) {
        const uint8_t *word = image_bytes + BOOTBLOCK_BLOCK_SIZE + 4 * i;
        changed_words[i] = (uint32_t)word[0] | (uint32_t)word[1] << 8 | (uint32_t)word[2] << 16 |
                           (uint32_t)word[3] << 24;
    }
    if (count > 1) {
        changed_words[1] ^= flip;
    }
    bootblock_sum_start(&sum, trailer.image_size);
    for (i = 0; i < count; i += piece) {
        bootblock_sum_add_words(&sum, changed_words + i, count - i < piece ? count - i : piece);
    }
    bootblock_sum_add(&sum, image_bytes + BOOTBLOCK_BLOCK_SIZE + 4 * count, length - BOOTBLOCK_BLOCK_SIZE - 4 * count);
    return bootblock_sum_check(&sum, &trailer, BOOTBLOCK_STRICT, NULL);
}

/* The image's data summed as a loader that reads its flash partition in
 * words has it: all in one call (piece 0), or the words wholly in the
 * image in pieces of the given count, then in one last call the word that the image ends inside, if
 * any, and extra words more (a call after that one would leave the sum
 * inside a word, which the word call does not take). The bytes past the
 * image's end are all 0xFF, as erased flash is. Only the image's own bytes
 * may count: the sum, the partial word of an image that ends inside a
 * word, and its count of bytes must be those of the image alone. */
static int summed_past_the_end(const uint8_t *image_bytes, size_t length, size_t piece, size_t extra,
                               const struct vector *vector)
{
    bootblock_trailer trailer;
    bootblock_sum sum;
    const size_t data = length - BOOTBLOCK_BLOCK_SIZE;
    const size_t count = (data + 3) / 4 + extra;
    const uint8_t *tail = image_bytes + BOOTBLOCK_BLOCK_SIZE + data - data % 4;
    uint32_t partial = 0;
    size_t i;
    if (bootblock_check_block(image_bytes, &trailer) != BOOTBLOCK_OK) {
        return 0;
    }
    memset(changed, 0xFF, 4 * count);
    memcpy(changed, image_bytes + BOOTBLOCK_BLOCK_SIZE, data);
    for (i = 0; i < count; ++i) {
        const uint8_t *word = changed + 4 * i;
        changed_words[i] = (uint32_t)word[0] | (uint32_t)word[1] << 8 | (uint32_t)word[2] << 16 |
                           (uint32_t)word[3] << 24;
    }
    for (i = 0; i < data % 4; ++i) {
        partial |= (uint32_t)tail[i] << (8 * i);
    }
    bootblock_sum_start(&sum, trailer.image_size);
    if (piece == 0) {
        bootblock_sum_add_words(&sum, changed_words, count);
    } else {
        for (i = 0; i < data / 4; i += piece) {
            bootblock_sum_add_words(&sum, changed_words + i, data / 4 - i < piece ? data / 4 - i : piece);
        }
        bootblock_sum_add_words(&sum, changed_words + data / 4, count - data / 4);
    }
    return bootblock_sum_check(&sum, &trailer, BOOTBLOCK_PADDED, NULL) == BOOTBLOCK_OK &&
           sum.checksum == vector->image_checksum && sum.bytes == 4 * (uint64_t)count &&
           sum.partial_bytes == vector->image_size % 4 && sum.partial_word == partial;
}

int main(int argc, char **argv)
{
    size_t v;
    if (argc != 2) {
        fprintf(stderr, "usage: %s VECTORS_DIR\n", argv[0]);
        return 2;
    }
    for (v = 0; v < sizeof vectors / sizeof vectors[0]; ++v) {
        const struct vector *vector = &vectors[v];
        char path[4096];
        FILE *file;
        size_t length;
        size_t piece;
        bootblock_trailer trailer;
        bootblock_sum sum;
        uint64_t trailing = 1;

        snprintf(path, sizeof path, "%s/%s", argv[1], vector->name);
        file = fopen(path, "rb");
        if (file == NULL) {
            expect(0, vector->name, "cannot be read");
            continue;
        }
        length = fread(image, 1, sizeof image, file);
        fclose(file);

        expect(bootblock_check_image(image, length, BOOTBLOCK_STRICT, &trailer, &sum, &trailing) ==
                   BOOTBLOCK_OK,
               vector->name, "is not OK");
        expect(trailer.image_size == vector->image_size, vector->name, "image size");
        expect(trailer.image_checksum == vector->image_checksum && sum.checksum == vector->image_checksum,
               vector->name, "image checksum");
        expect(trailer.header_checksum == vector->header_checksum &&
                   trailer.computed_header_checksum == vector->header_checksum,
               vector->name, "header checksum");
        expect(trailing == 0, vector->name, "trailing bytes");
        for (piece = 1; piece <= 1024; piece = piece * 3 + 1) {
            expect(streamed(image, length, piece, BOOTBLOCK_STRICT) == BOOTBLOCK_OK, vector->name,
                   "streamed in pieces is not OK");
        }
        /* Pieces of 1, 3, 256 and 1,000, as words and as bytes from every
         * starting alignment. */
        for (piece = 0; piece < 4; ++piece) {
            static const size_t pieces[4] = {1, 3, 256, 1000};
            size_t offset;
            expect(summed_as_words(image, length, pieces[piece], 0) == BOOTBLOCK_OK, vector->name,
                   "summed as words is not OK");
            for (offset = 1; offset < 4; ++offset) {
                memcpy(changed + offset, image, length);
                expect(streamed(changed + offset, length, pieces[piece], BOOTBLOCK_STRICT) == BOOTBLOCK_OK,
                       vector->name, "streamed from another alignment is not OK");
            }
        }
        if (length >= BOOTBLOCK_BLOCK_SIZE + 8) {
            expect(summed_as_words(image, length, 3, 0x4000u) == BOOTBLOCK_BAD_IMAGE_CHECKSUM, vector->name,
                   "a word changed, summed as words");
        }
        /* In one call and in pieces, with no word past the end, one, and
         * a round's worth. */
        for (piece = 0; piece < 4; ++piece) {
            static const size_t pieces[4] = {0, 1, 3, 64};
            static const size_t extras[3] = {0, 1, 64};
            size_t e;
            for (e = 0; e < 3; ++e) {
                expect(summed_past_the_end(image, length, pieces[piece], extras[e], vector), vector->name,
                       "summed as words past its end");
            }
        }

        memcpy(changed, image, length);
        changed[472] ^= 0x01;
        expect(streamed(changed, length, 5, BOOTBLOCK_STRICT) == BOOTBLOCK_BAD_MAGIC, vector->name, "magic");
        memcpy(changed, image, length);
        changed[478] ^= 0x10;
        expect(streamed(changed, length, 5, BOOTBLOCK_STRICT) == BOOTBLOCK_BAD_TAG, vector->name, "tag");
        memcpy(changed, image, length);
        changed[497] ^= 0x01;
        expect(streamed(changed, length, 5, BOOTBLOCK_STRICT) == BOOTBLOCK_BAD_HEADER_CHECKSUM, vector->name,
               "header checksum");
        memcpy(changed, image, length);
        changed[100] = 0x01;
        expect(streamed(changed, length, 5, BOOTBLOCK_STRICT) == BOOTBLOCK_NONZERO_RESERVED, vector->name,
               "reserved bytes");
        memcpy(changed, image, length);
        memset(changed + length, 0xFF, 64);
        expect(streamed(changed, length + 64, 5, BOOTBLOCK_STRICT) == BOOTBLOCK_BAD_IMAGE_SIZE, vector->name,
               "padded, strict");
        expect(streamed(changed, length + 64, 5, BOOTBLOCK_PADDED) == BOOTBLOCK_OK, vector->name,
               "padded, padded");
        /* Any rule but strict is taken as padded, as the contract says. */
        expect(streamed(changed, length + 64, 5, (bootblock_length_rule)2) == BOOTBLOCK_OK, vector->name,
               "padded, a third rule");
        expect(streamed(changed, BOOTBLOCK_BLOCK_SIZE - 1, 5, BOOTBLOCK_PADDED) == BOOTBLOCK_TOO_SHORT,
               vector->name, "too short");
        if (vector->image_size >= 4) {
            changed[BOOTBLOCK_BLOCK_SIZE] ^= 0x80;
            expect(streamed(changed, length, 3, BOOTBLOCK_STRICT) == BOOTBLOCK_BAD_IMAGE_CHECKSUM, vector->name,
                   "image checksum");
            expect(streamed(image, length - 1, 3, BOOTBLOCK_PADDED) == BOOTBLOCK_BAD_IMAGE_SIZE, vector->name,
                   "one byte short");
        }
    }
    for (v = 0; v < sizeof texts / sizeof texts[0]; ++v) {
        expect(strcmp(bootblock_result_text(texts[v].result), texts[v].text) == 0, "result texts", texts[v].text);
    }
    printf("%u passed, %u failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
