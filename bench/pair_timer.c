/* SPDX-License-Identifier: MIT */
/* Times commands against each other, run in turn: A B A B ..., each started
 * from this one process and timed from its start to its end, so that no
 * process of the timer's own lies inside an interval.
 *
 *   pair_timer [-w FILE | -W FILE] ROUNDS COMMAND... [-- COMMAND...]...
 *   pair_timer --cpus
 *
 * Where this process may run on two CPUs or more, the commands run on the
 * last of them and the timer waits on the one before, so that neither
 * takes the other's CPU; --cpus prints the two ("-" when there is one).
 * With -w, FILE is made anew, empty, before each round: a source just
 * written, as a build step leaves it. -W does the same and holds FILE open
 * for writing through the round, as a writer that has not closed it yet
 * would, so that the tool watches it. Each command's standard output and
 * error go to /dev/null. Prints one line per round: the nanoseconds of
 * each command, in order. Exits 1 if a command fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kMaxCommands = 8 };

static long long nanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* The last two CPUs this process may run on: *commands the last, *timer
 * the one before; -1 for both when there are fewer than two. */
static void chooseCpus(int *commands, int *timer)
{
    cpu_set_t allowed;
    size_t cpu;
    *commands = -1;
    *timer = -1;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    for (cpu = CPU_SETSIZE; cpu-- > 0;) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        if (*commands == -1) {
            *commands = (int)cpu;
        } else {
            *timer = (int)cpu;
            return;
        }
    }
    *commands = -1;
}

static void runOn(int cpu)
{
    cpu_set_t only;
    if (cpu == -1) {
        return;
    }
    CPU_ZERO(&only);
    CPU_SET((size_t)cpu, &only);
    sched_setaffinity(0, sizeof only, &only);
}

int main(int argc, char **argv)
{
    char **commands[kMaxCommands];
    int count = 0;
    long rounds;
    int i;
    int commandCpu;
    int timerCpu;
    const char *fresh = NULL;
    int holdOpen = 0;
    int held = -1;
    posix_spawn_file_actions_t quiet;
    chooseCpus(&commandCpu, &timerCpu);
    if (argc == 2 && strcmp(argv[1], "--cpus") == 0) {
        if (commandCpu == -1) {
            printf("- -\n");
        } else {
            printf("%d %d\n", commandCpu, timerCpu);
        }
        return 0;
    }
    if (argc > 2 && (strcmp(argv[1], "-w") == 0 || strcmp(argv[1], "-W") == 0)) {
        holdOpen = argv[1][1] == 'W';
        fresh = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3 || (rounds = strtol(argv[1], NULL, 10)) <= 0) {
        fprintf(stderr, "usage: %s [-w FILE | -W FILE] ROUNDS COMMAND... [-- COMMAND...]...\n", argv[0]);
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
    runOn(timerCpu);
    for (; rounds > 0; --rounds) {
        if (fresh != NULL) {
            int fd;
            if (held != -1) {
                close(held);
                held = -1;
            }
            unlink(fresh);
            fd = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd == -1 || (!holdOpen && close(fd) != 0)) {
                perror(fresh);
                return 1;
            }
            if (holdOpen) {
                held = fd;
            }
        }
        for (i = 0; i < count; ++i) {
            pid_t pid;
            int status;
            long long start;
            /* The command inherits this CPU; the timer goes back to its own
             * while the command runs. */
            runOn(commandCpu);
            start = nanoseconds();
            if (posix_spawnp(&pid, commands[i][0], &quiet, NULL, commands[i], environ) != 0) {
                fprintf(stderr, "%s: %s failed\n", argv[0], commands[i][0]);
                return 1;
            }
            runOn(timerCpu);
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "%s: %s failed\n", argv[0], commands[i][0]);
                return 1;
            }
            printf(i + 1 < count ? "%lld " : "%lld\n", nanoseconds() - start);
        }
    }
    return 0;
}
