/* SPDX-License-Identifier: MIT */
/* The payload that the example loader starts: it says where it runs, and
 * ends the run. It begins with its vector table, as the loader expects. */
#include <stdint.h>

#include "semihosting.h"

extern uint32_t stack_top;
void payload_reset(void);

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {&stack_top,
                                                                                  (const void *)payload_reset};

static void hex(char *to, uint32_t value)
{
    int i;
    for (i = 7; i >= 0; --i) {
        to[i] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
}

void payload_reset(void)
{
    char line[] = "payload: running at 0x00000000\n";
    hex(line + 22, (uint32_t)(uintptr_t)vectors);
    semihosting_write(line);
    semihosting_exit(0);
}
