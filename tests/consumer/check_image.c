/* SPDX-License-Identifier: MIT */
/* Checks one boot image file with the installed reader, as a loader would:
 * the block first, then the image in pieces. Prints the reader's text. */
#include <stdio.h>

#include <bootblock_reader.h>

int main(int argc, char **argv)
{
    static uint8_t piece[100];
    uint8_t block[BOOTBLOCK_BLOCK_SIZE];
    bootblock_trailer trailer;
    bootblock_sum sum;
    bootblock_result result;
    size_t n;
    FILE *file = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (file == NULL) {
        return 2;
    }
    if (fread(block, 1, sizeof block, file) != sizeof block) {
        result = BOOTBLOCK_TOO_SHORT;
    } else if ((result = bootblock_check_block(block, &trailer)) == BOOTBLOCK_OK) {
        bootblock_sum_start(&sum, trailer.image_size);
        while ((n = fread(piece, 1, sizeof piece, file)) > 0) {
            bootblock_sum_add(&sum, piece, n);
        }
        result = bootblock_sum_check(&sum, &trailer, BOOTBLOCK_STRICT, NULL);
    }
    fclose(file);
    printf("%s\n", bootblock_result_text(result));
    return result == BOOTBLOCK_OK ? 0 : 1;
}
