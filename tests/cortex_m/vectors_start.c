/* SPDX-License-Identifier: MIT */
/* Starts reader_vectors.c on a bare Cortex-M board under QEMU, with newlib
 * and its semihosting library (rdimon) for the files and the console: the
 * vector table, the data and bss set up, then main with the vectors'
 * folder, on the build machine, as its argument. */
#include <stdint.h>
#include <stdlib.h>

extern uint32_t stack_top, data_load, data_start, data_end, bss_start, bss_end;
int main(int argc, char **argv);
void initialise_monitor_handles(void);
void start(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top, (const void *)start};

void start(void)
{
    static char name[] = "reader_vectors";
    static char folder[] = VECTORS_DIR;
    static char *argv[] = {name, folder, 0};
    const uint32_t *from = &data_load;
    uint32_t *to = &data_start;
    while (to < &data_end) {
        *to++ = *from++;
    }
    for (to = &bss_start; to < &bss_end;) {
        *to++ = 0;
    }
    initialise_monitor_handles();
    exit(main(2, argv));
}
