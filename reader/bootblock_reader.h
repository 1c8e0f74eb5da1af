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
 * bounds the image size by what it can hold (bootblock_check_fits),
 * streams the image through bootblock_sum_add in pieces of any size, then
 * makes the final check (bootblock_sum_check). bootblock_check_image does
 * it all for an image already in memory.
 *
 * Proven with Frama-C 25.0's WP plug-in (Why3 1.5.1, Z3 4.8.12, CVC4 1.8):
 * for every input that meets the contracts below, every call stays within
 * the memory it is given, no arithmetic overflows (the sums' wraps modulo
 * 2^32 are written out and meant), no shift leaves its range, every loop
 * ends, and each call does what its contract states, the streamed sum
 * included. The bytes read must be initialised, as the contracts require;
 * the proof does not follow a value's initialisation back from the
 * function that returned it, which the tests under valgrind and the
 * sanitizers cover instead. The README says how to run the proof.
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
    uint32_t partial_word;  /* the little-endian value of a word begun */
    uint32_t partial_bytes; /* its bytes so far, 0 to 3 */
} bootblock_sum;

/* The contracts below are in ACSL, the contract language that Frama-C
 * reads, in comments that compilers ignore. The logic functions state the
 * format on the bytes themselves. */

/*@ // The little-endian words of p at offset at.
    logic integer bootblock_le32(uint8_t *p) = p[0] + 256 * p[1] + 65536 * p[2] + 16777216 * p[3];
    logic integer bootblock_le64(uint8_t *p) = bootblock_le32(p) + 4294967296 * bootblock_le32(p + 4);

    // The header checksum: trailer words 0, 1 and 3 to 9 summed, the sum
    // wrapping modulo 2^32 by design.
    logic integer bootblock_header_sum(uint8_t *b) =
        (bootblock_le32(b + 472) + bootblock_le32(b + 476) + bootblock_le32(b + 484) + bootblock_le32(b + 488) +
         bootblock_le32(b + 492) + bootblock_le32(b + 496) + bootblock_le32(b + 500) + bootblock_le32(b + 504) +
         bootblock_le32(b + 508)) % 4294967296;

    predicate bootblock_lead_zero(uint8_t *b) = \forall integer i; 0 <= i < 472 ==> b[i] == 0;
    predicate bootblock_reserved_zero(uint8_t *b) =
        bootblock_le32(b + 484) == 0 && bootblock_le64(b + 504) == 0 && bootblock_lead_zero(b);

    // r is the result of the block's checks: the first that fails, in
    // their order, or BOOTBLOCK_OK.
    predicate bootblock_block_result(uint8_t *b, integer r) =
        bootblock_le32(b + 472) != BOOTBLOCK_MAGIC ? r == BOOTBLOCK_BAD_MAGIC :
        bootblock_le32(b + 476) != BOOTBLOCK_TAG ? r == BOOTBLOCK_BAD_TAG :
        bootblock_le32(b + 480) != bootblock_header_sum(b) ? r == BOOTBLOCK_BAD_HEADER_CHECKSUM :
        bootblock_le64(b + 488) != BOOTBLOCK_DATA_OFFSET ? r == BOOTBLOCK_BAD_DATA_OFFSET :
        (bootblock_reserved_zero(b) ==> r == BOOTBLOCK_OK) &&
        (!bootblock_reserved_zero(b) ==> r == BOOTBLOCK_NONZERO_RESERVED);

    predicate bootblock_decoded(bootblock_trailer *t, uint8_t *b) =
        t->magic == bootblock_le32(b + 472) && t->tag == bootblock_le32(b + 476) &&
        t->header_checksum == bootblock_le32(b + 480) && t->reserved1 == bootblock_le32(b + 484) &&
        t->data_offset == bootblock_le64(b + 488) && t->image_size == bootblock_le32(b + 496) &&
        t->image_checksum == bootblock_le32(b + 500) && t->reserved2 == bootblock_le64(b + 504) &&
        t->computed_header_checksum == bootblock_header_sum(b);

    // 256 to the power of k, for the places in a word, 0 to 3, and 4.
    logic integer bootblock_place(integer k) =
        k == 0 ? 1 : k == 1 ? 256 : k == 2 ? 65536 : k == 3 ? 16777216 : 4294967296;

    // The bytes d[0 .. n - 1] in a word, the first at place p.
    logic integer bootblock_placed(uint8_t *d, integer n, integer p) =
        n <= 0 ? 0 : bootblock_placed(d, n - 1, p) + d[n - 1] * bootblock_place(p + n - 1);

    // The sum of the first count little-endian words at d, not wrapped.
    logic integer bootblock_words(uint8_t *d, integer count) =
        count <= 0 ? 0 : bootblock_words(d, count - 1) + bootblock_le32(d + 4 * (count - 1));

    // The sum of the first count 32-bit values at w, not wrapped.
    logic integer bootblock_values(uint32_t *w, integer count) =
        count <= 0 ? 0 : bootblock_values(w, count - 1) + w[count - 1];

    // The bytes of d that belong to the image: those before image_size.
    logic integer bootblock_summed(bootblock_sum *s, integer length) =
        s->bytes >= s->image_size ? 0 : s->image_size - s->bytes < length ? s->image_size - s->bytes : length;

    // A sum as bootblock_sum_start and bootblock_sum_add leave it.
    predicate bootblock_sum_state(bootblock_sum *s) =
        s->partial_bytes < 4 && s->partial_word < bootblock_place(s->partial_bytes) &&
        s->partial_bytes == (s->bytes < s->image_size ? s->bytes : s->image_size) % 4;

    // The result of the final check.
    logic integer bootblock_length_result(integer bytes, integer size, integer rule, integer checksum,
                                          integer stored) =
        bytes < size || (rule == BOOTBLOCK_STRICT && bytes != size) ? BOOTBLOCK_BAD_IMAGE_SIZE :
        checksum != stored ? BOOTBLOCK_BAD_IMAGE_CHECKSUM : BOOTBLOCK_OK;
 */

/* Decodes the trailer of a 512-byte block into *trailer, whatever the
 * result, and checks everything the block alone can tell: magic, tag,
 * header checksum, data offset and reserved bytes, in that order. */
/*@ requires \valid_read(block + (0 .. BOOTBLOCK_BLOCK_SIZE - 1));
    requires \initialized(block + (0 .. BOOTBLOCK_BLOCK_SIZE - 1));
    requires \valid(trailer);
    requires \separated(trailer, block + (0 .. BOOTBLOCK_BLOCK_SIZE - 1));
    assigns *trailer;
    ensures bootblock_decoded(trailer, block);
    ensures bootblock_block_result(block, \result);
 */
bootblock_result bootblock_check_block(const uint8_t *block, bootblock_trailer *trailer);

/* Whether the block and the image its trailer describes fit in capacity
 * bytes, such as a flash partition's: BOOTBLOCK_OK, or
 * BOOTBLOCK_BAD_IMAGE_SIZE when they do not. A loader calls it after
 * bootblock_check_block and before it reads image_size bytes, which
 * anyone who can write the block can choose. */
/*@ requires \valid_read(trailer);
    assigns \nothing;
    ensures \result == (BOOTBLOCK_DATA_OFFSET + trailer->image_size <= capacity ? BOOTBLOCK_OK :
                                                                                 BOOTBLOCK_BAD_IMAGE_SIZE);
 */
bootblock_result bootblock_check_fits(const bootblock_trailer *trailer, uint64_t capacity);

/* Starts a sum of an image of image_size bytes (the trailer's). */
/*@ requires \valid(sum);
    assigns *sum;
    ensures sum->checksum == 0 && sum->image_size == image_size && sum->bytes == 0;
    ensures sum->partial_word == 0 && sum->partial_bytes == 0;
    ensures bootblock_sum_state(sum);
 */
void bootblock_sum_start(bootblock_sum *sum, uint32_t image_size);

/* Adds the next length bytes of the data after the block; the sum must
 * have been started, and fewer than 2^64 bytes handed in in all. Each
 * byte before image_size is placed in its word; each word completed is
 * added to the checksum, modulo 2^32. */
/*@ requires \valid(sum) && bootblock_sum_state(sum);
    requires \valid_read(data + (0 .. length - 1)) && \initialized(data + (0 .. length - 1));
    requires \separated(sum, data + (0 .. length - 1));
    requires sum->bytes + length <= 18446744073709551615;
    assigns sum->checksum, sum->bytes, sum->partial_word, sum->partial_bytes;
    ensures sum->bytes == \old(sum->bytes) + length;
    ensures sum->image_size == \old(sum->image_size);
    ensures bootblock_sum_state(sum);
    ensures \let n = \old(bootblock_summed(sum, length)); \let p = \old(sum->partial_bytes);
        p + n < 4 ==> sum->checksum == \old(sum->checksum) && sum->partial_bytes == p + n &&
                      sum->partial_word == \old(sum->partial_word) + bootblock_placed(data, n, p);
    ensures \let n = \old(bootblock_summed(sum, length)); \let p = \old(sum->partial_bytes);
        \let h = (4 - p) % 4; \let m = (n - h) / 4; \let q = (n - h) % 4;
        p + n >= 4 ==> sum->checksum == (\old(sum->checksum) + \old(sum->partial_word) +
                                         bootblock_placed(data, h, p) + bootblock_words(data + h, m)) % 4294967296 &&
                       sum->partial_bytes == q && sum->partial_word == bootblock_placed(data + h + 4 * m, q, 0);
 */
void bootblock_sum_add(bootblock_sum *sum, const uint8_t *data, size_t length);

/* Adds the next count words of the data after the block, as a loader that
 * reads its flash as aligned 32-bit words holds them: each the value of
 * four bytes taken little-endian, which is how a little-endian core, every
 * Cortex-M among them, reads them. The same as bootblock_sum_add of those
 * 4 * count bytes, without a byte load: the sum must stand at a word
 * boundary, as after pieces of whole words (partial_bytes 0). A word that
 * the image ends inside gives its first bytes to the partial word. */
/*@ requires \valid(sum) && bootblock_sum_state(sum) && sum->partial_bytes == 0;
    requires count <= SIZE_MAX / 4;
    requires \valid_read(words + (0 .. count - 1)) && \initialized(words + (0 .. count - 1));
    requires \separated(sum, words + (0 .. count - 1));
    requires sum->bytes + 4 * count <= 18446744073709551615;
    assigns sum->checksum, sum->bytes, sum->partial_word, sum->partial_bytes;
    ensures sum->bytes == \old(sum->bytes) + 4 * count;
    ensures sum->image_size == \old(sum->image_size);
    ensures bootblock_sum_state(sum);
    ensures \let n = \old(bootblock_summed(sum, 4 * count));
        sum->checksum == \old((sum->checksum + bootblock_values(words, n / 4)) % 4294967296);
    ensures \let n = \old(bootblock_summed(sum, 4 * count)); sum->partial_bytes == n % 4;
    ensures \let n = \old(bootblock_summed(sum, 4 * count));
        sum->partial_word == \old(n % 4 == 0 ? 0 : words[n / 4] % bootblock_place(n % 4));
 */
void bootblock_sum_add_words(bootblock_sum *sum, const uint32_t *words, size_t count);

/* The final check of the data summed against the trailer: its length
 * under the rule, then the image checksum. *trailing, when trailing is not
 * null, is set to the bytes that followed the image. */
/*@ requires \valid_read(sum) && \valid_read(trailer);
    requires trailing == \null || (\valid(trailing) && \separated(trailing, sum, trailer));
    assigns *trailing;
    ensures \result == bootblock_length_result(sum->bytes, trailer->image_size, rule, sum->checksum,
                                               trailer->image_checksum);
    ensures trailing != \null ==>
        *trailing == (sum->bytes > trailer->image_size ? sum->bytes - trailer->image_size : 0);
 */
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
/*@ requires \valid_read(image + (0 .. length - 1)) && \initialized(image + (0 .. length - 1));
    requires trailer == \null || (\valid(trailer) && \separated(trailer, image + (0 .. length - 1)));
    requires sum == \null || (\valid(sum) && \separated(sum, image + (0 .. length - 1)));
    requires trailing == \null || (\valid(trailing) && \separated(trailing, image + (0 .. length - 1)));
    requires trailer != \null && sum != \null ==> \separated(trailer, sum);
    requires trailer != \null && trailing != \null ==> \separated(trailer, trailing);
    requires sum != \null && trailing != \null ==> \separated(sum, trailing);
    assigns *trailer, *sum, *trailing;
    behavior too_short:
        assumes length < BOOTBLOCK_BLOCK_SIZE;
        ensures \result == BOOTBLOCK_TOO_SHORT;
        ensures trailer != \null ==> trailer->magic == 0 && trailer->tag == 0 && trailer->header_checksum == 0 &&
            trailer->reserved1 == 0 && trailer->data_offset == 0 && trailer->image_size == 0 &&
            trailer->image_checksum == 0 && trailer->reserved2 == 0 && trailer->computed_header_checksum == 0;
        ensures sum != \null ==> sum->checksum == 0 && sum->image_size == 0 && sum->bytes == 0 &&
            sum->partial_word == 0 && sum->partial_bytes == 0;
        ensures trailing != \null ==> *trailing == 0;
    behavior whole_block:
        assumes length >= BOOTBLOCK_BLOCK_SIZE;
        ensures !bootblock_block_result(image, BOOTBLOCK_OK) ==> bootblock_block_result(image, \result);
        ensures \let size = bootblock_le32(image + 496); \let n = (size < length - 512 ? size : length - 512);
            bootblock_block_result(image, BOOTBLOCK_OK) ==>
                \result == bootblock_length_result(length - 512, size, rule,
                                                   bootblock_words(image + 512, n / 4) % 4294967296,
                                                   bootblock_le32(image + 500));
        ensures trailer != \null ==> bootblock_decoded(trailer, image);
        ensures \let size = bootblock_le32(image + 496); \let n = (size < length - 512 ? size : length - 512);
            sum != \null ==> sum->image_size == size && sum->bytes == length - 512 &&
                sum->checksum == bootblock_words(image + 512, n / 4) % 4294967296 &&
                sum->partial_bytes == n % 4 && sum->partial_word == bootblock_placed(image + 512 + 4 * (n / 4), n % 4, 0);
        ensures trailing != \null ==> *trailing == (length - 512 > bootblock_le32(image + 496) ?
                                                    length - 512 - bootblock_le32(image + 496) : 0);
    complete behaviors;
    disjoint behaviors;
 */
bootblock_result bootblock_check_image(const uint8_t *image, size_t length, bootblock_length_rule rule,
                                       bootblock_trailer *trailer, bootblock_sum *sum, uint64_t *trailing);

/* A short fixed English text for a result: "OK", "too short", "bad magic",
 * ... "bad image checksum", and "unknown result" for any other value.
 * Never null. */
/*@ predicate bootblock_string{L}(char *s, integer length) =
        \valid_read(s + (0 .. length)) && s[length] == 0 && \forall integer i; 0 <= i < length ==> s[i] != 0;
    predicate bootblock_text_ok{L}(char *s) =
        bootblock_string(s, 2) && s[0] == 'O' && s[1] == 'K';
    predicate bootblock_text_too_short{L}(char *s) =
        bootblock_string(s, 9) && s[0] == 't' && s[1] == 'o' && s[2] == 'o' && s[3] == ' ' && s[4] == 's' &&
        s[5] == 'h' && s[6] == 'o' && s[7] == 'r' && s[8] == 't';
    predicate bootblock_text_bad_magic{L}(char *s) =
        bootblock_string(s, 9) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 'm' &&
        s[5] == 'a' && s[6] == 'g' && s[7] == 'i' && s[8] == 'c';
    predicate bootblock_text_bad_tag{L}(char *s) =
        bootblock_string(s, 7) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 't' &&
        s[5] == 'a' && s[6] == 'g';
    predicate bootblock_text_bad_header_checksum{L}(char *s) =
        bootblock_string(s, 19) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 'h' &&
        s[5] == 'e' && s[6] == 'a' && s[7] == 'd' && s[8] == 'e' && s[9] == 'r' && s[10] == ' ' &&
        s[11] == 'c' && s[12] == 'h' && s[13] == 'e' && s[14] == 'c' && s[15] == 'k' && s[16] == 's' &&
        s[17] == 'u' && s[18] == 'm';
    predicate bootblock_text_bad_data_offset{L}(char *s) =
        bootblock_string(s, 15) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 'd' &&
        s[5] == 'a' && s[6] == 't' && s[7] == 'a' && s[8] == ' ' && s[9] == 'o' && s[10] == 'f' &&
        s[11] == 'f' && s[12] == 's' && s[13] == 'e' && s[14] == 't';
    predicate bootblock_text_nonzero_reserved{L}(char *s) =
        bootblock_string(s, 22) && s[0] == 'n' && s[1] == 'o' && s[2] == 'n' && s[3] == 'z' && s[4] == 'e' &&
        s[5] == 'r' && s[6] == 'o' && s[7] == ' ' && s[8] == 'r' && s[9] == 'e' && s[10] == 's' &&
        s[11] == 'e' && s[12] == 'r' && s[13] == 'v' && s[14] == 'e' && s[15] == 'd' && s[16] == ' ' &&
        s[17] == 'b' && s[18] == 'y' && s[19] == 't' && s[20] == 'e' && s[21] == 's';
    predicate bootblock_text_bad_image_size{L}(char *s) =
        bootblock_string(s, 14) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 'i' &&
        s[5] == 'm' && s[6] == 'a' && s[7] == 'g' && s[8] == 'e' && s[9] == ' ' && s[10] == 's' &&
        s[11] == 'i' && s[12] == 'z' && s[13] == 'e';
    predicate bootblock_text_bad_image_checksum{L}(char *s) =
        bootblock_string(s, 18) && s[0] == 'b' && s[1] == 'a' && s[2] == 'd' && s[3] == ' ' && s[4] == 'i' &&
        s[5] == 'm' && s[6] == 'a' && s[7] == 'g' && s[8] == 'e' && s[9] == ' ' && s[10] == 'c' &&
        s[11] == 'h' && s[12] == 'e' && s[13] == 'c' && s[14] == 'k' && s[15] == 's' && s[16] == 'u' &&
        s[17] == 'm';
    predicate bootblock_text_other{L}(char *s) =
        bootblock_string(s, 14) && s[0] == 'u' && s[1] == 'n' && s[2] == 'k' && s[3] == 'n' && s[4] == 'o' &&
        s[5] == 'w' && s[6] == 'n' && s[7] == ' ' && s[8] == 'r' && s[9] == 'e' && s[10] == 's' &&
        s[11] == 'u' && s[12] == 'l' && s[13] == 't';
 */
/*@ assigns \result \from result;
    behavior ok: assumes result == BOOTBLOCK_OK; ensures bootblock_text_ok(\result);
    behavior too_short: assumes result == BOOTBLOCK_TOO_SHORT; ensures bootblock_text_too_short(\result);
    behavior bad_magic: assumes result == BOOTBLOCK_BAD_MAGIC; ensures bootblock_text_bad_magic(\result);
    behavior bad_tag: assumes result == BOOTBLOCK_BAD_TAG; ensures bootblock_text_bad_tag(\result);
    behavior bad_header_checksum: assumes result == BOOTBLOCK_BAD_HEADER_CHECKSUM; ensures bootblock_text_bad_header_checksum(\result);
    behavior bad_data_offset: assumes result == BOOTBLOCK_BAD_DATA_OFFSET; ensures bootblock_text_bad_data_offset(\result);
    behavior nonzero_reserved: assumes result == BOOTBLOCK_NONZERO_RESERVED; ensures bootblock_text_nonzero_reserved(\result);
    behavior bad_image_size: assumes result == BOOTBLOCK_BAD_IMAGE_SIZE; ensures bootblock_text_bad_image_size(\result);
    behavior bad_image_checksum: assumes result == BOOTBLOCK_BAD_IMAGE_CHECKSUM; ensures bootblock_text_bad_image_checksum(\result);
    behavior other: assumes result < BOOTBLOCK_OK || result > BOOTBLOCK_BAD_IMAGE_CHECKSUM;
        ensures bootblock_text_other(\result);
    complete behaviors;
    disjoint behaviors;
 */
const char *bootblock_result_text(bootblock_result result);

#ifdef __cplusplus
}
#endif

#endif
