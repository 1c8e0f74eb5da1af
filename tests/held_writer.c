// SPDX-License-Identifier: MIT
// A writer whose write(2) is under way for as long as a test likes: it
// writes two pages of 'W' at an offset of FILE, the second page of its
// buffer served late through userfaultfd. The kernel moves the file's
// times when the write starts and copies the first page; the second lands,
// and the write returns, only once a line arrives on standard input.
//
//   held_writer FILE OFFSET
//   prints "writing" once the write waits on its second page, and
//   "written" once it has returned; exits 0, or 2 with a reason on
//   standard error when userfaultfd cannot be had (it needs root, or
//   vm.unprivileged_userfaultfd).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

struct Write {
    int fd;
    char* buffer;
    size_t length;
    off_t offset;
    ssize_t result;
};

static void* writeAll(void* argument)
{
    struct Write* w = argument;
    w->result = pwrite(w->fd, w->buffer, w->length, w->offset);
    return NULL;
}

static int refuse(const char* what)
{
    fprintf(stderr, "held_writer: %s: %s\n", what, strerror(errno));
    return 2;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: held_writer FILE OFFSET\n");
        return 2;
    }
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return refuse(argv[1]);
    }
    const int uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
    if (uffd == -1) {
        return refuse("userfaultfd");
    }
    struct uffdio_api api = {.api = UFFD_API};
    if (ioctl(uffd, UFFDIO_API, &api) == -1) {
        return refuse("UFFDIO_API");
    }
    char* buffer = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        return refuse("mmap");
    }
    memset(buffer, 'W', page);
    struct uffdio_register late = {.range = {.start = (unsigned long)(buffer + page), .len = page},
                                   .mode = UFFDIO_REGISTER_MODE_MISSING};
    if (ioctl(uffd, UFFDIO_REGISTER, &late) == -1) {
        return refuse("UFFDIO_REGISTER");
    }
    struct Write w = {fd, buffer, 2 * page, (off_t)strtoll(argv[2], NULL, 10), -1};
    pthread_t writer;
    if (pthread_create(&writer, NULL, writeAll, &w) != 0) {
        return refuse("pthread_create");
    }
    struct uffd_msg fault;
    if (read(uffd, &fault, sizeof fault) != (ssize_t)sizeof fault || fault.event != UFFD_EVENT_PAGEFAULT) {
        return refuse("the write's page fault");
    }
    printf("writing\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) {
        return refuse("standard input");
    }
    char* served = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (served == MAP_FAILED) {
        return refuse("mmap");
    }
    memset(served, 'W', page);
    struct uffdio_copy copy = {.dst = (unsigned long)(buffer + page), .src = (unsigned long)served, .len = page};
    if (ioctl(uffd, UFFDIO_COPY, &copy) == -1) {
        return refuse("UFFDIO_COPY");
    }
    pthread_join(writer, NULL);
    if (w.result != (ssize_t)(2 * page)) {
        return refuse("pwrite");
    }
    printf("written\n");
    fflush(stdout);
    return 0;
}
