/* SPDX-License-Identifier: MIT */
#include "bootblock_reader.h"

/* Byte offsets within the block. */
#define MAGIC_AT 472u
#define TAG_AT 476u
#define HEADER_CHECKSUM_AT 480u
#define RESERVED1_AT 484u
#define DATA_OFFSET_AT 488u
#define IMAGE_SIZE_AT 496u
#define IMAGE_CHECKSUM_AT 500u
#define RESERVED2_AT 504u

static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t load_le64(const uint8_t *p)
{
    return (uint64_t)load_le32(p) | (uint64_t)load_le32(p + 4) << 32;
}

static int lead_is_zero(const uint8_t *block)
{
    uint8_t any = 0;
    size_t i;
    for (i = 0; i < BOOTBLOCK_TRAILER_OFFSET; ++i) {
        any |= block[i];
    }
    return any == 0;
}

bootblock_result bootblock_check_block(const uint8_t *block, bootblock_trailer *trailer)
{
    uint32_t sum = 0;
    size_t at;
    for (at = BOOTBLOCK_TRAILER_OFFSET; at < BOOTBLOCK_BLOCK_SIZE; at += 4) {
        if (at != HEADER_CHECKSUM_AT) {
            sum += load_le32(block + at);
        }
    }
    trailer->magic = load_le32(block + MAGIC_AT);
    trailer->tag = load_le32(block + TAG_AT);
    trailer->header_checksum = load_le32(block + HEADER_CHECKSUM_AT);
    trailer->reserved1 = load_le32(block + RESERVED1_AT);
    trailer->data_offset = load_le64(block + DATA_OFFSET_AT);
    trailer->image_size = load_le32(block + IMAGE_SIZE_AT);
    trailer->image_checksum = load_le32(block + IMAGE_CHECKSUM_AT);
    trailer->reserved2 = load_le64(block + RESERVED2_AT);
    trailer->computed_header_checksum = sum;

    if (trailer->magic != BOOTBLOCK_MAGIC) {
        return BOOTBLOCK_BAD_MAGIC;
    }
    if (trailer->tag != BOOTBLOCK_TAG) {
        return BOOTBLOCK_BAD_TAG;
    }
    if (trailer->header_checksum != sum) {
        return BOOTBLOCK_BAD_HEADER_CHECKSUM;
    }
    if (trailer->data_offset != BOOTBLOCK_DATA_OFFSET) {
        return BOOTBLOCK_BAD_DATA_OFFSET;
    }
    if (trailer->reserved1 != 0 || trailer->reserved2 != 0 || !lead_is_zero(block)) {
        return BOOTBLOCK_NONZERO_RESERVED;
    }
    return BOOTBLOCK_OK;
}

void bootblock_sum_start(bootblock_sum *sum, uint32_t image_size)
{
    sum->checksum = 0;
    sum->image_size = image_size;
    sum->bytes = 0;
    sum->partial_word = 0;
    sum->partial_bytes = 0;
}

void bootblock_sum_add(bootblock_sum *sum, const uint8_t *data, size_t length)
{
    /* Only the first image_size bytes of the data are summed. */
    size_t summed = 0;
    uint32_t checksum = sum->checksum;
    const uint8_t *end;
    if (sum->bytes < sum->image_size) {
        const uint64_t left = sum->image_size - sum->bytes;
        summed = left < length ? (size_t)left : length;
    }
    sum->bytes += length;
    end = data + summed;

    while (sum->partial_bytes != 0 && data != end) {
        sum->partial_word |= (uint32_t)*data++ << (8 * sum->partial_bytes);
        if (++sum->partial_bytes == 4) {
            checksum += sum->partial_word;
            sum->partial_word = 0;
            sum->partial_bytes = 0;
        }
    }
    /* Whole words: the loop that nearly all of an image takes, kept simple
     * enough for a compiler to sum several words at once. */
    {
        const size_t words = (size_t)(end - data) / 4;
        size_t i = 0;
        size_t j;
        for (; i + 16 <= words; i += 16) {
            uint32_t part = 0;
            for (j = 0; j < 16; ++j) {
                part += load_le32(data + 4 * (i + j));
            }
            checksum += part;
        }
        for (; i < words; ++i) {
            checksum += load_le32(data + 4 * i);
        }
        data += 4 * words;
    }
    while (data != end) {
        sum->partial_word |= (uint32_t)*data++ << (8 * sum->partial_bytes);
        ++sum->partial_bytes;
    }
    sum->checksum = checksum;
}

bootblock_result bootblock_sum_check(const bootblock_sum *sum, const bootblock_trailer *trailer,
                                     bootblock_length_rule rule, uint64_t *trailing)
{
    const uint64_t size = trailer->image_size;
    if (trailing != 0) {
        *trailing = sum->bytes > size ? sum->bytes - size : 0;
    }
    if (sum->bytes < size || (rule == BOOTBLOCK_STRICT && sum->bytes != size)) {
        return BOOTBLOCK_BAD_IMAGE_SIZE;
    }
    if (sum->checksum != trailer->image_checksum) {
        return BOOTBLOCK_BAD_IMAGE_CHECKSUM;
    }
    return BOOTBLOCK_OK;
}

bootblock_result bootblock_check_image(const uint8_t *image, size_t length, bootblock_length_rule rule,
                                       bootblock_trailer *trailer, bootblock_sum *sum, uint64_t *trailing)
{
    bootblock_trailer own_trailer;
    bootblock_sum own_sum;
    uint64_t own_trailing;
    bootblock_result block_result;
    bootblock_result sum_result;
    if (trailer == 0) {
        trailer = &own_trailer;
    }
    if (sum == 0) {
        sum = &own_sum;
    }
    if (trailing == 0) {
        trailing = &own_trailing;
    }
    if (length < BOOTBLOCK_BLOCK_SIZE) {
        /* Field by field: a structure assignment may become a call. */
        trailer->magic = 0;
        trailer->tag = 0;
        trailer->header_checksum = 0;
        trailer->reserved1 = 0;
        trailer->data_offset = 0;
        trailer->image_size = 0;
        trailer->image_checksum = 0;
        trailer->reserved2 = 0;
        trailer->computed_header_checksum = 0;
        bootblock_sum_start(sum, 0);
        *trailing = 0;
        return BOOTBLOCK_TOO_SHORT;
    }
    /* The data is summed even after a failed block, as a loader that
     * streams it would, so that every output means the same for every
     * result. */
    block_result = bootblock_check_block(image, trailer);
    bootblock_sum_start(sum, trailer->image_size);
    bootblock_sum_add(sum, image + BOOTBLOCK_BLOCK_SIZE, length - BOOTBLOCK_BLOCK_SIZE);
    sum_result = bootblock_sum_check(sum, trailer, rule, trailing);
    return block_result != BOOTBLOCK_OK ? block_result : sum_result;
}

const char *bootblock_result_text(bootblock_result result)
{
    switch (result) {
    case BOOTBLOCK_OK:
        return "OK";
    case BOOTBLOCK_TOO_SHORT:
        return "too short";
    case BOOTBLOCK_BAD_MAGIC:
        return "bad magic";
    case BOOTBLOCK_BAD_TAG:
        return "bad tag";
    case BOOTBLOCK_BAD_HEADER_CHECKSUM:
        return "bad header checksum";
    case BOOTBLOCK_BAD_DATA_OFFSET:
        return "bad data offset";
    case BOOTBLOCK_NONZERO_RESERVED:
        return "nonzero reserved bytes";
    case BOOTBLOCK_BAD_IMAGE_SIZE:
        return "bad image size";
    case BOOTBLOCK_BAD_IMAGE_CHECKSUM:
        return "bad image checksum";
    }
    return "unknown result";
}
