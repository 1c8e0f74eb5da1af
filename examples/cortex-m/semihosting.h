/* SPDX-License-Identifier: MIT */
/* Console and exit through the debugger's semihosting calls (bkpt 0xab on
 * M-profile cores), which QEMU serves with -semihosting-config
 * enable=on,target=native. On a board, replace these with its UART and a
 * reset. */
#ifndef SEMIHOSTING_H
#define SEMIHOSTING_H

#include <stdint.h>

static inline uint32_t semihosting_call(uint32_t operation, const void *argument)
{
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

/* Writes a string ending in a zero byte. */
static inline void semihosting_write(const char *text)
{
    semihosting_call(0x04u, text); /* SYS_WRITE0 */
}

/* Ends the run: status 0 as an application's exit, anything else as a
 * run-time error. */
static inline void semihosting_exit(int status)
{
    semihosting_call(0x18u, (const void *)(uintptr_t)(status == 0 ? 0x20026u : 0x20023u)); /* SYS_EXIT */
    for (;;) {
    }
}

#endif
