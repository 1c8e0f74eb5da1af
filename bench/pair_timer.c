/* SPDX-License-Identifier: MIT */
/* Times commands against each other, run in turn: A B A B ..., each started
 * from this one process and timed from its start to its end, so that no
 * process of the timer's own lies inside an interval.
 *
 *   pair_timer ROUNDS COMMAND... [-- COMMAND...]...
 *
 * Each command's standard output and error go to /dev/null. Prints one
 * line per round: the nanoseconds of each command, in order. Exits 1 if a
 * command fails. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { kMaxCommands = 8 };

static long long nanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char **argv)
{
    char **commands[kMaxCommands];
    int count = 0;
    long rounds;
    int i;
    posix_spawn_file_actions_t quiet;
    if (argc < 3 || (rounds = strtol(argv[1], NULL, 10)) <= 0) {
        fprintf(stderr, "usage: %s ROUNDS COMMAND... [-- COMMAND...]...\n", argv[0]);
        return 2;
    }
    commands[count++] = argv + 2;
    for (i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            if (count == kMaxCommands || i + 1 == argc) {
                fprintf(stderr, "%s: at most %d commands, none empty\n", argv[0], kMaxCommands);
                return 2;
            }
            commands[count++] = argv + i + 1;
        }
    }
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    for (; rounds > 0; --rounds) {
        for (i = 0; i < count; ++i) {
            pid_t pid;
            int status;
            const long long start = nanoseconds();
            if (posix_spawnp(&pid, commands[i][0], &quiet, NULL, commands[i], environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "%s: %s failed\n", argv[0], commands[i][0]);
                return 1;
            }
            printf(i + 1 < count ? "%lld " : "%lld\n", nanoseconds() - start);
        }
    }
    return 0;
}
