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

/* What the provers need to read a shift as the multiplication it is,
 * proven from the shift's own axioms like every other goal. */
/*@ lemma bootblock_shift_2: \forall integer x; (x << 1) << 1 == 4 * x && x << 2 == 4 * x;
    lemma bootblock_shift_4: \forall integer x; (x << 2) << 2 == 16 * x && x << 4 == 16 * x;
    lemma bootblock_shift_8: \forall integer x; (x << 4) << 4 == 256 * x && x << 8 == 256 * x;
    lemma bootblock_shift_16: \forall integer x; (x << 8) << 8 == 65536 * x && x << 16 == 65536 * x;
    lemma bootblock_shift_24: \forall integer x; (x << 16) << 8 == 16777216 * x && x << 24 == 16777216 * x;
 */

/* The bytes' values are added, not or-ed, so that the proof follows them
 * as numbers; compilers still make one load of it where the machine
 * allows. */
/*@ requires \valid_read(p + (0 .. 3)) && \initialized(p + (0 .. 3));
    assigns \nothing;
    ensures \result == bootblock_le32(p);
 */
static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] + ((uint32_t)p[1] << 8) + ((uint32_t)p[2] << 16) + ((uint32_t)p[3] << 24);
}

/*@ requires \valid_read(p + (0 .. 7)) && \initialized(p + (0 .. 7));
    assigns \nothing;
    ensures \result == bootblock_le64(p);
 */
static uint64_t load_le64(const uint8_t *p)
{
    return (uint64_t)load_le32(p) + (uint64_t)load_le32(p + 4) * 4294967296u;
}

/* The sums wrap modulo 2^32 by design; the wrap is written out, so that
 * no addition in the reader overflows. Compilers make it one addition. */
/*@ requires b <= 18446744069414584320;
    assigns \nothing;
    ensures \result == (a + b) % 4294967296;
 */
static uint32_t add_wrapping(uint32_t a, uint64_t b)
{
    return (uint32_t)((a + b) % 4294967296u);
}

/*@ requires \valid_read(block + (0 .. BOOTBLOCK_BLOCK_SIZE - 1));
    requires \initialized(block + (0 .. BOOTBLOCK_BLOCK_SIZE - 1));
    assigns \nothing;
    ensures \result == bootblock_header_sum(block);
 */
static uint32_t header_sum(const uint8_t *block)
{
    /* Trailer words 0, 1 and 3 to 9: nine words, far below 2^64. */
    const uint64_t words = (uint64_t)load_le32(block + 472) + load_le32(block + 476) + load_le32(block + 484) +
                           load_le32(block + 488) + load_le32(block + 492) + load_le32(block + 496) +
                           load_le32(block + 500) + load_le32(block + 504) + load_le32(block + 508);
    return (uint32_t)(words % 4294967296u);
}

/*@ requires \valid_read(block + (0 .. BOOTBLOCK_TRAILER_OFFSET - 1));
    requires \initialized(block + (0 .. BOOTBLOCK_TRAILER_OFFSET - 1));
    assigns \nothing;
    ensures \result == 1 <==> bootblock_lead_zero(block);
    ensures \result == 0 || \result == 1;
 */
static int lead_is_zero(const uint8_t *block)
{
    size_t i;
    /*@ loop invariant 0 <= i <= BOOTBLOCK_TRAILER_OFFSET;
        loop invariant \forall integer j; 0 <= j < i ==> block[j] == 0;
        loop assigns i;
        loop variant BOOTBLOCK_TRAILER_OFFSET - i;
     */
    for (i = 0; i < BOOTBLOCK_TRAILER_OFFSET; ++i) {
        if (block[i] != 0) {
            return 0;
        }
    }
    return 1;
}

bootblock_result bootblock_check_block(const uint8_t *block, bootblock_trailer *trailer)
{
    trailer->magic = load_le32(block + MAGIC_AT);
    trailer->tag = load_le32(block + TAG_AT);
    trailer->header_checksum = load_le32(block + HEADER_CHECKSUM_AT);
    trailer->reserved1 = load_le32(block + RESERVED1_AT);
    trailer->data_offset = load_le64(block + DATA_OFFSET_AT);
    trailer->image_size = load_le32(block + IMAGE_SIZE_AT);
    trailer->image_checksum = load_le32(block + IMAGE_CHECKSUM_AT);
    trailer->reserved2 = load_le64(block + RESERVED2_AT);
    trailer->computed_header_checksum = header_sum(block);

    if (trailer->magic != BOOTBLOCK_MAGIC) {
        return BOOTBLOCK_BAD_MAGIC;
    }
    if (trailer->tag != BOOTBLOCK_TAG) {
        return BOOTBLOCK_BAD_TAG;
    }
    if (trailer->header_checksum != trailer->computed_header_checksum) {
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

bootblock_result bootblock_check_fits(const bootblock_trailer *trailer, uint64_t capacity)
{
    if (capacity < BOOTBLOCK_DATA_OFFSET || capacity - BOOTBLOCK_DATA_OFFSET < trailer->image_size) {
        return BOOTBLOCK_BAD_IMAGE_SIZE;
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

/* 256 to the power of a place in a word. */
/*@ requires k < 4;
    assigns \nothing;
    ensures \result == bootblock_place(k);
 */
static uint32_t place_value(uint32_t k)
{
    return k == 0 ? 1u : k == 1 ? 256u : k == 2 ? 65536u : 16777216u;
}

/* Places n bytes into a word, the first at place p. */
/*@ requires p + n <= 4 && word < bootblock_place(p);
    requires \valid_read(bytes + (0 .. n - 1)) && \initialized(bytes + (0 .. n - 1));
    assigns \nothing;
    ensures \result == word + bootblock_placed(bytes, n, p);
    ensures \result < bootblock_place(p + n);
 */
static uint32_t place_bytes(uint32_t word, uint32_t p, const uint8_t *bytes, size_t n)
{
    uint32_t placed = word;
    size_t i;
    /*@ loop invariant 0 <= i <= n;
        loop invariant placed == word + bootblock_placed(bytes, i, p);
        loop invariant placed < bootblock_place(p + i);
        loop assigns i, placed;
        loop variant n - i;
     */
    for (i = 0; i < n; ++i) {
        placed += (uint32_t)bytes[i] * place_value(p + (uint32_t)i);
    }
    return placed;
}

/* What the provers need to follow the sums from one word to the next,
 * proven like the rest. */
/*@ lemma bootblock_wrap_add:
        \forall integer a, b; 0 <= a && 0 <= b ==> (a % 4294967296 + b) % 4294967296 == (a + b) % 4294967296;
    lemma bootblock_wrap_add_after:
        \forall integer a, b; 0 <= a && 0 <= b ==> (b + a % 4294967296) % 4294967296 == (a + b) % 4294967296;
 */

/* The same for three wrapped terms at once, taken off one at a time. */
/*@ lemma bootblock_unwrap_first:
        \forall integer s, a, b, c; 0 <= s && 0 <= a && 0 <= b && 0 <= c ==>
            (s + a % 4294967296 + b % 4294967296 + c % 4294967296) % 4294967296 ==
            (s + a + b % 4294967296 + c % 4294967296) % 4294967296;
    lemma bootblock_unwrap_second:
        \forall integer s, a, b, c; 0 <= s && 0 <= a && 0 <= b && 0 <= c ==>
            (s + a + b % 4294967296 + c % 4294967296) % 4294967296 == (s + a + b + c % 4294967296) % 4294967296;
    lemma bootblock_unwrap_third:
        \forall integer s, a, b, c; 0 <= s && 0 <= a && 0 <= b && 0 <= c ==>
            (s + a + b + c % 4294967296) % 4294967296 == (s + a + b + c) % 4294967296;
    lemma bootblock_unwrap_last_two:
        \forall integer s, a, b, c; 0 <= s && 0 <= a && 0 <= b && 0 <= c ==>
            (s + a + b % 4294967296 + c % 4294967296) % 4294967296 == (s + a + b + c) % 4294967296;
    lemma bootblock_unwrap_three:
        \forall integer s, a, b, c; 0 <= s && 0 <= a && 0 <= b && 0 <= c ==>
            (s + a % 4294967296 + b % 4294967296 + c % 4294967296) % 4294967296 == (s + a + b + c) % 4294967296;
 */

/* Adds count whole words to checksum: the loop that nearly all of an image
 * takes. A round of 64 words, 256 bytes, the page a loader commonly
 * passes, is summed in eight lanes that do not wait for
 * each other, so that a compiler can add several words at once; in a round
 * a lane cannot pass 2^35, nor their sum 2^38, and the round's sum is
 * added, wrapping, once. Only the low 32 bits of the lanes count, and a
 * 32-bit core keeps no more. */
#define ROUND_WORDS 64u
/*@ requires count <= SIZE_MAX / 4;
    requires \valid_read(words + (0 .. 4 * count - 1)) && \initialized(words + (0 .. 4 * count - 1));
    assigns \nothing;
    ensures \result == (checksum + bootblock_words(words, count)) % 4294967296;
    ensures bootblock_words(words, count) >= 0;
 */
static uint32_t add_words(uint32_t checksum, const uint8_t *words, size_t count)
{
    uint32_t sum = checksum;
    size_t i = 0;
    /*@ loop invariant 0 <= i <= count;
        loop invariant bootblock_words(words, i) >= 0;
        loop invariant sum == (checksum + bootblock_words(words, i)) % 4294967296;
        loop assigns i, sum;
        loop variant count - i;
     */
    while (count - i >= ROUND_WORDS) {
        uint64_t lane0 = 0;
        uint64_t lane1 = 0;
        uint64_t lane2 = 0;
        uint64_t lane3 = 0;
        uint64_t lane4 = 0;
        uint64_t lane5 = 0;
        uint64_t lane6 = 0;
        uint64_t lane7 = 0;
        uint64_t part;
        size_t j;
        /*@ loop invariant 0 <= j <= ROUND_WORDS && j % 8 == 0;
            loop invariant lane0 + lane1 + lane2 + lane3 + lane4 + lane5 + lane6 + lane7 ==
                           bootblock_words(words, i + j) - bootblock_words(words, i);
            loop invariant lane0 <= j / 8 * 4294967295 && lane1 <= j / 8 * 4294967295 &&
                           lane2 <= j / 8 * 4294967295 && lane3 <= j / 8 * 4294967295 &&
                           lane4 <= j / 8 * 4294967295 && lane5 <= j / 8 * 4294967295 &&
                           lane6 <= j / 8 * 4294967295 && lane7 <= j / 8 * 4294967295;
            loop assigns j, lane0, lane1, lane2, lane3, lane4, lane5, lane6, lane7;
            loop variant ROUND_WORDS - j;
         */
        for (j = 0; j < ROUND_WORDS; j += 8) {
            /*@ assert bootblock_words(words, i + j + 1) ==
                       bootblock_words(words, i + j) + bootblock_le32(words + 4 * (i + j)); */
            /*@ assert bootblock_words(words, i + j + 2) ==
                       bootblock_words(words, i + j + 1) + bootblock_le32(words + 4 * (i + j + 1)); */
            /*@ assert bootblock_words(words, i + j + 3) ==
                       bootblock_words(words, i + j + 2) + bootblock_le32(words + 4 * (i + j + 2)); */
            /*@ assert bootblock_words(words, i + j + 4) ==
                       bootblock_words(words, i + j + 3) + bootblock_le32(words + 4 * (i + j + 3)); */
            /*@ assert bootblock_words(words, i + j + 5) ==
                       bootblock_words(words, i + j + 4) + bootblock_le32(words + 4 * (i + j + 4)); */
            /*@ assert bootblock_words(words, i + j + 6) ==
                       bootblock_words(words, i + j + 5) + bootblock_le32(words + 4 * (i + j + 5)); */
            /*@ assert bootblock_words(words, i + j + 7) ==
                       bootblock_words(words, i + j + 6) + bootblock_le32(words + 4 * (i + j + 6)); */
            /*@ assert bootblock_words(words, i + j + 8) ==
                       bootblock_words(words, i + j + 7) + bootblock_le32(words + 4 * (i + j + 7)); */
            lane0 += load_le32(words + 4 * (i + j));
            lane1 += load_le32(words + 4 * (i + j + 1));
            lane2 += load_le32(words + 4 * (i + j + 2));
            lane3 += load_le32(words + 4 * (i + j + 3));
            lane4 += load_le32(words + 4 * (i + j + 4));
            lane5 += load_le32(words + 4 * (i + j + 5));
            lane6 += load_le32(words + 4 * (i + j + 6));
            lane7 += load_le32(words + 4 * (i + j + 7));
        }
        part = lane0 + lane1 + lane2 + lane3 + lane4 + lane5 + lane6 + lane7;
        /*@ assert part == bootblock_words(words, i + ROUND_WORDS) - bootblock_words(words, i) && part >= 0; */
        /*@ assert ((checksum + bootblock_words(words, i)) % 4294967296 + part) % 4294967296 ==
                   (checksum + bootblock_words(words, i) + part) % 4294967296; */
        sum = add_wrapping(sum, part);
        i += ROUND_WORDS;
    }
    /*@ loop invariant 0 <= i <= count;
        loop invariant bootblock_words(words, i) >= 0;
        loop invariant sum == (checksum + bootblock_words(words, i)) % 4294967296;
        loop assigns i, sum;
        loop variant count - i;
     */
    while (i < count) {
        const uint32_t word = load_le32(words + 4 * i);
        /*@ assert bootblock_words(words, i + 1) == bootblock_words(words, i) + word; */
        /*@ assert ((checksum + bootblock_words(words, i)) % 4294967296 + word) % 4294967296 ==
                   (checksum + bootblock_words(words, i) + word) % 4294967296; */
        sum = add_wrapping(sum, word);
        ++i;
    }
    return sum;
}

void bootblock_sum_add(bootblock_sum *sum, const uint8_t *data, size_t length)
{
    const uint32_t partial_bytes = sum->partial_bytes;
    size_t summed = 0; /* the bytes of data that belong to the image */
    size_t head;
    size_t words;
    size_t tail;
    uint32_t completed;
    uint32_t checksum;
    if (sum->bytes < sum->image_size) {
        const uint64_t left = sum->image_size - sum->bytes;
        summed = left < length ? (size_t)left : length;
    }
    /*@ assert summed == bootblock_summed(sum, length); */
    sum->bytes += length;
    if (summed < 4 - partial_bytes) {
        /* The piece ends inside the word begun. */
        sum->partial_word = place_bytes(sum->partial_word, partial_bytes, data, summed);
        sum->partial_bytes = partial_bytes + (uint32_t)summed;
        return;
    }
    /* The bytes that complete a word begun by an earlier piece, the whole
     * words, and the bytes that begin a word the next piece completes. */
    head = (4 - partial_bytes) % 4;
    words = (summed - head) / 4;
    tail = (summed - head) % 4;
    completed = place_bytes(sum->partial_word, partial_bytes, data, head);
    checksum = add_words(add_wrapping(sum->checksum, completed), data + head, words);
    /*@ assert ((\at(sum->checksum, Pre) + completed) % 4294967296 + bootblock_words(data + head, words)) %
                   4294967296 ==
               (\at(sum->checksum, Pre) + completed + bootblock_words(data + head, words)) % 4294967296; */
    /*@ assert partial_bytes + summed >= 4 && head == (4 - partial_bytes) % 4 &&
               words == (summed - head) / 4 && tail == (summed - head) % 4; */
    sum->checksum = checksum;
    sum->partial_word = place_bytes(0, 0, data + head + 4 * words, tail);
    sum->partial_bytes = (uint32_t)tail;
}

/* What a lane of the word call holds after its first n words, n a
 * multiple of 8: words k and k + 4 of each eight, not wrapped. */
/*@ logic integer bootblock_lane(uint32_t *w, integer k, integer n) =
        n < 8 ? 0 : bootblock_lane(w, k, n - 8) + w[n - 8 + k] + w[n - 4 + k];
 */

void bootblock_sum_add_words(bootblock_sum *sum, const uint32_t *words, size_t count)
{
    size_t whole = 0;  /* the words wholly in the image */
    uint32_t tail = 0; /* the image's bytes in the word after them */
    uint32_t lane0 = sum->checksum;
    uint32_t lane1 = 0;
    uint32_t lane2 = 0;
    uint32_t lane3 = 0;
    uint32_t checksum;
    size_t i = 0;
    if (sum->bytes < sum->image_size) {
        /* Less than image_size: 32 bits are enough, which a small core
         * handles in a register. */
        const uint32_t left = (uint32_t)(sum->image_size - sum->bytes);
        whole = left / 4 < count ? left / 4 : count;
        tail = whole < count ? left % 4 : 0;
    }
    /*@ assert 4 * whole + tail == bootblock_summed(sum, 4 * count) && tail < 4; */
    /*@ assert (4 * whole + tail) / 4 == whole && (4 * whole + tail) % 4 == tail; */
    /*@ assert sum->bytes < sum->image_size ==> sum->bytes % 4 == 0; */
    /*@ assert sum->bytes >= sum->image_size ==> sum->image_size % 4 == 0 && tail == 0; */
    /*@ assert sum->bytes < sum->image_size ==>
               sum->bytes + 4 * count < sum->image_size ==> tail == 0 && whole == count; */
    /*@ assert sum->bytes < sum->image_size ==> sum->image_size <= sum->bytes + 4 * count ==>
               sum->image_size == sum->bytes + 4 * whole + tail; */
    /*@ assert ((sum->bytes + 4 * count) < sum->image_size ? sum->bytes + 4 * count : sum->image_size) % 4 ==
               tail; */
    /* The count first, so that a small core need not keep it through the
     * loops. */
    sum->bytes += 4 * (uint64_t)count;
    /* Eight words a turn, in four lanes that do not wait for each other,
     * each given the sum of two words four apart: a compiler adds the four
     * lanes at once in one vector, and a small core keeps them in
     * registers. A lane wraps as the checksum does, so only the lanes' sum
     * counts; the first starts from the checksum. */
    /*@ loop invariant 0 <= i <= whole && i % 8 == 0;
        loop invariant bootblock_lane(words, 0, i) >= 0 &&
                       lane0 == (\at(sum->checksum, Pre) + bootblock_lane(words, 0, i)) % 4294967296;
        loop invariant bootblock_lane(words, 1, i) >= 0 && lane1 == bootblock_lane(words, 1, i) % 4294967296;
        loop invariant bootblock_lane(words, 2, i) >= 0 && lane2 == bootblock_lane(words, 2, i) % 4294967296;
        loop invariant bootblock_lane(words, 3, i) >= 0 && lane3 == bootblock_lane(words, 3, i) % 4294967296;
        loop invariant bootblock_lane(words, 0, i) + bootblock_lane(words, 1, i) + bootblock_lane(words, 2, i) +
                       bootblock_lane(words, 3, i) == bootblock_values(words, i);
        loop assigns i, lane0, lane1, lane2, lane3;
        loop variant whole - i;
     */
    while (whole - i >= 8) {
        const uint32_t pair0 = add_wrapping(words[i], words[i + 4]);
        const uint32_t pair1 = add_wrapping(words[i + 1], words[i + 5]);
        const uint32_t pair2 = add_wrapping(words[i + 2], words[i + 6]);
        const uint32_t pair3 = add_wrapping(words[i + 3], words[i + 7]);
        /*@ assert bootblock_values(words, i + 1) == bootblock_values(words, i) + words[i]; */
        /*@ assert bootblock_values(words, i + 2) == bootblock_values(words, i + 1) + words[i + 1]; */
        /*@ assert bootblock_values(words, i + 3) == bootblock_values(words, i + 2) + words[i + 2]; */
        /*@ assert bootblock_values(words, i + 4) == bootblock_values(words, i + 3) + words[i + 3]; */
        /*@ assert bootblock_values(words, i + 5) == bootblock_values(words, i + 4) + words[i + 4]; */
        /*@ assert bootblock_values(words, i + 6) == bootblock_values(words, i + 5) + words[i + 5]; */
        /*@ assert bootblock_values(words, i + 7) == bootblock_values(words, i + 6) + words[i + 6]; */
        /*@ assert bootblock_values(words, i + 8) == bootblock_values(words, i + 7) + words[i + 7]; */
        /*@ assert bootblock_lane(words, 0, i + 8) == bootblock_lane(words, 0, i) + words[i] + words[i + 4]; */
        /*@ assert (lane0 + pair0) % 4294967296 ==
                   (\at(sum->checksum, Pre) + bootblock_lane(words, 0, i) + pair0) % 4294967296; */
        /*@ assert (\at(sum->checksum, Pre) + bootblock_lane(words, 0, i) + pair0) % 4294967296 ==
                   (\at(sum->checksum, Pre) + bootblock_lane(words, 0, i) + (words[i] + words[i + 4])) % 4294967296; */
        /*@ assert bootblock_lane(words, 1, i + 8) == bootblock_lane(words, 1, i) + words[i + 1] + words[i + 5]; */
        /*@ assert (lane1 + pair1) % 4294967296 == (bootblock_lane(words, 1, i) + pair1) % 4294967296; */
        /*@ assert (bootblock_lane(words, 1, i) + pair1) % 4294967296 ==
                   bootblock_lane(words, 1, i + 8) % 4294967296; */
        /*@ assert bootblock_lane(words, 2, i + 8) == bootblock_lane(words, 2, i) + words[i + 2] + words[i + 6]; */
        /*@ assert (lane2 + pair2) % 4294967296 == (bootblock_lane(words, 2, i) + pair2) % 4294967296; */
        /*@ assert (bootblock_lane(words, 2, i) + pair2) % 4294967296 ==
                   bootblock_lane(words, 2, i + 8) % 4294967296; */
        /*@ assert bootblock_lane(words, 3, i + 8) == bootblock_lane(words, 3, i) + words[i + 3] + words[i + 7]; */
        /*@ assert (lane3 + pair3) % 4294967296 == (bootblock_lane(words, 3, i) + pair3) % 4294967296; */
        /*@ assert (bootblock_lane(words, 3, i) + pair3) % 4294967296 ==
                   bootblock_lane(words, 3, i + 8) % 4294967296; */
        lane0 = add_wrapping(lane0, pair0);
        lane1 = add_wrapping(lane1, pair1);
        lane2 = add_wrapping(lane2, pair2);
        lane3 = add_wrapping(lane3, pair3);
        i += 8;
    }
    /* The other lanes, below 2^34 together, into the first. */
    checksum = add_wrapping(lane0, (uint64_t)lane1 + lane2 + lane3);
    /*@ assert checksum == (lane0 + bootblock_lane(words, 1, i) % 4294967296 +
                            bootblock_lane(words, 2, i) % 4294967296 + bootblock_lane(words, 3, i) % 4294967296) %
                           4294967296; */
    /*@ assert checksum == (lane0 + bootblock_lane(words, 1, i) + bootblock_lane(words, 2, i) +
                            bootblock_lane(words, 3, i)) % 4294967296; */
    /*@ assert checksum == (\at(sum->checksum, Pre) + bootblock_lane(words, 0, i) + bootblock_lane(words, 1, i) +
                            bootblock_lane(words, 2, i) + bootblock_lane(words, 3, i)) % 4294967296; */
    /*@ loop invariant 0 <= i <= whole;
        loop invariant checksum == (\at(sum->checksum, Pre) + bootblock_values(words, i)) % 4294967296;
        loop invariant bootblock_values(words, i) >= 0;
        loop assigns i, checksum;
        loop variant whole - i;
     */
    while (i < whole) {
        /*@ assert bootblock_values(words, i + 1) == bootblock_values(words, i) + words[i]; */
        /*@ assert ((\at(sum->checksum, Pre) + bootblock_values(words, i)) % 4294967296 + words[i]) % 4294967296 ==
                   (\at(sum->checksum, Pre) + bootblock_values(words, i) + words[i]) % 4294967296; */
        checksum = add_wrapping(checksum, words[i]);
        ++i;
    }
    /*@ assert whole == \at(bootblock_summed(sum, 4 * count), Pre) / 4; */
    /*@ assert checksum == (\at(sum->checksum, Pre) +
                            bootblock_values(words, \at(bootblock_summed(sum, 4 * count), Pre) / 4)) % 4294967296; */
    sum->checksum = checksum;
    /* By constants, which need no division on a core without one. */
    sum->partial_word = tail == 0 ? 0u : tail == 1 ? words[whole] % 256u : tail == 2 ? words[whole] % 65536u :
                                                                                      words[whole] % 16777216u;
    sum->partial_bytes = tail;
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

/* A fresh sum of the n data bytes after a block, n >= 0 the bytes the image
 * has in the data. */
/*@ requires \valid(sum);
    requires \valid_read(data + (0 .. length - 1)) && \initialized(data + (0 .. length - 1));
    requires \separated(sum, data + (0 .. length - 1));
    assigns *sum;
    ensures \let n = (image_size < length ? image_size : length);
        sum->image_size == image_size && sum->bytes == length &&
        sum->checksum == bootblock_words(data, n / 4) % 4294967296 && sum->partial_bytes == n % 4 &&
        sum->partial_word == bootblock_placed(data + 4 * (n / 4), n % 4, 0);
 */
static void sum_data(bootblock_sum *sum, uint32_t image_size, const uint8_t *data, size_t length)
{
    /*@ ghost const uint64_t n = image_size < length ? image_size : length; */
    bootblock_sum_start(sum, image_size);
    /*@ assert bootblock_summed(sum, length) == n; */
    bootblock_sum_add(sum, data, length);
    /* The image ends within its first word, or has whole words and a
     * tail. */
    /*@ assert n < 4 ==> n / 4 == 0 && n % 4 == n && bootblock_words(data, 0) == 0; */
    /*@ assert n < 4 ==> sum->checksum == 0 && sum->partial_word == bootblock_placed(data, n, 0); */
    /*@ assert n >= 4 ==> bootblock_placed(data, 0, 0) == 0; */
    /*@ assert n >= 4 ==> sum->checksum == bootblock_words(data, n / 4) % 4294967296; */
    /*@ assert n >= 4 ==> sum->partial_word == bootblock_placed(data + 4 * (n / 4), n % 4, 0); */
}

/* bootblock_check_image with every output given. */
/*@ requires length >= BOOTBLOCK_BLOCK_SIZE;
    requires \valid_read(image + (0 .. length - 1)) && \initialized(image + (0 .. length - 1));
    requires \valid(trailer) && \valid(sum) && \valid(trailing);
    requires \separated(trailer, sum, trailing, image + (0 .. length - 1));
    assigns *trailer, *sum, *trailing;
    ensures !bootblock_block_result(image, BOOTBLOCK_OK) ==> bootblock_block_result(image, \result);
    ensures \let size = bootblock_le32(image + 496); \let n = (size < length - 512 ? size : length - 512);
        bootblock_block_result(image, BOOTBLOCK_OK) ==>
            \result == bootblock_length_result(length - 512, size, rule,
                                               bootblock_words(image + 512, n / 4) % 4294967296,
                                               bootblock_le32(image + 500));
    ensures bootblock_decoded(trailer, image);
    ensures \let size = bootblock_le32(image + 496); \let n = (size < length - 512 ? size : length - 512);
        sum->image_size == size && sum->bytes == length - 512 &&
        sum->checksum == bootblock_words(image + 512, n / 4) % 4294967296 && sum->partial_bytes == n % 4 &&
        sum->partial_word == bootblock_placed(image + 512 + 4 * (n / 4), n % 4, 0);
    ensures *trailing == (length - 512 > bootblock_le32(image + 496) ? length - 512 - bootblock_le32(image + 496) : 0);
 */
static bootblock_result check_whole_block(const uint8_t *image, size_t length, bootblock_length_rule rule,
                                          bootblock_trailer *trailer, bootblock_sum *sum, uint64_t *trailing)
{
    /* The data is summed even after a failed block, as a loader that
     * streams it would, so that every output means the same for every
     * result. */
    const bootblock_result block_result = bootblock_check_block(image, trailer);
    bootblock_result sum_result;
    /*@ assert trailer->image_size == bootblock_le32(image + 496); */
    sum_data(sum, trailer->image_size, image + BOOTBLOCK_BLOCK_SIZE, length - BOOTBLOCK_BLOCK_SIZE);
    /*@ assert bootblock_decoded(trailer, image); */
    sum_result = bootblock_sum_check(sum, trailer, rule, trailing);
    /*@ assert bootblock_decoded(trailer, image); */
    return block_result != BOOTBLOCK_OK ? block_result : sum_result;
}

bootblock_result bootblock_check_image(const uint8_t *image, size_t length, bootblock_length_rule rule,
                                       bootblock_trailer *trailer, bootblock_sum *sum, uint64_t *trailing)
{
    bootblock_trailer own_trailer;
    bootblock_sum own_sum;
    uint64_t own_trailing;
    if (trailer == 0) {
        trailer = &own_trailer;
    }
    if (sum == 0) {
        sum = &own_sum;
    }
    if (trailing == 0) {
        trailing = &own_trailing;
    }
    if (length >= BOOTBLOCK_BLOCK_SIZE) {
        return check_whole_block(image, length, rule, trailer, sum, trailing);
    }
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
