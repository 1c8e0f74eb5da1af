// SPDX-License-Identifier: MIT
#include "checked_open.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

bool isSameFile(const struct stat& a, const struct stat& b)
{
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) {
        return false;
    }
    if (S_ISBLK(a.st_mode) || S_ISCHR(a.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return isSameInode(a, b);
}

bool isSameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether status is of the kind wanted: a regular file (expected's inode
// when given), or the block device numbered device.
static bool isWanted(const struct stat& status, mode_t kind, const struct stat* expected, dev_t device)
{
    if (expected != nullptr) {
        return isSameFile(status, *expected);
    }
    if (kind == S_IFREG) {
        return S_ISREG(status.st_mode);
    }
    struct stat wanted {};
    wanted.st_mode = kind;
    wanted.st_rdev = device;
    return isSameFile(status, wanted);
}

// Nothing is opened that could block, or that is a file of another kind,
// and what is opened must be what the name led to before.
static int openWanted(const char* path, mode_t kind, const struct stat* expected, dev_t device)
{
    struct stat named {};
    if (stat(path, &named) != 0 || !isWanted(named, kind, expected, device)) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd != -1 && (fstat(fd, &opened) != 0 || !isWanted(opened, kind, expected, device) ||
                     !isSameInode(opened, named))) {
        close(fd);
        return -1;
    }
    return fd;
}

int openRegularFile(const char* path, const struct stat* expected)
{
    return openWanted(path, S_IFREG, expected, 0);
}

int openBlockDevice(const char* path, dev_t device)
{
    return openWanted(path, S_IFBLK, nullptr, device);
}

void openFilePath(int fd, char (&path)[kOpenFilePathSize])
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

int reopenFile(int fd, const char* name, int flags, const struct stat& status)
{
    char path[kOpenFilePathSize];
    openFilePath(fd, path);
    int again = open(path, flags | O_CLOEXEC);
    // A refusal of the file itself stands; only a missing /proc sends the
    // open to the name.
    if (again == -1 && errno == ENOENT) {
        again = open(name, flags | O_CLOEXEC);
    }
    struct stat reopened {};
    if (again != -1 && (fstat(again, &reopened) != 0 || !isSameFile(reopened, status))) {
        close(again);
        again = -1;
        errno = EBUSY;
    }
    return again;
}

bool nameLeadsTo(const char* name, int fd)
{
    struct stat named {};
    struct stat opened {};
    return stat(name, &named) == 0 && fstat(fd, &opened) == 0 && isSameInode(named, opened);
}

bool leaseGranted(int fd, int kind)
{
    // Another program's open meanwhile waits until the lease is let go, and
    // its break is signalled with SIGURG, which is ignored, not SIGIO,
    // which would end the tool.
    if (fcntl(fd, F_SETSIG, SIGURG) == -1 || fcntl(fd, F_SETLEASE, kind) == -1) {
        return false;
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}
