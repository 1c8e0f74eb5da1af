// SPDX-License-Identifier: MIT
#include "output_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int openExclusively(int fd, const char* name, int flags, const struct stat& status)
{
    // Through /proc the open file itself is reopened; without it, the name,
    // which must still be the same device.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int exclusive = open(path, flags | O_EXCL | O_CLOEXEC);
    if (exclusive == -1 && errno != EBUSY) {
        exclusive = open(name, flags | O_EXCL | O_CLOEXEC);
    }
    struct stat reopened {};
    if (exclusive != -1 && (fstat(exclusive, &reopened) != 0 || !S_ISBLK(reopened.st_mode) ||
                            reopened.st_rdev != status.st_rdev)) {
        close(exclusive);
        exclusive = -1;
        errno = EBUSY;
    }
    return exclusive;
}

bool namesNothingInDev(const char* name)
{
    // The folder as written: "/dev/sdz", and the same with doubled slashes.
    const char* last = std::strrchr(name, '/');
    if (last == nullptr || name[0] != '/' || last[1] == '\0') {
        return false;
    }
    const char* at = name;
    while (*at == '/') {
        ++at;
    }
    if (std::strncmp(at, "dev", 3) != 0) {
        return false;
    }
    at += 3;
    while (*at == '/') {
        ++at;
    }
    if (at != last + 1) {
        return false;
    }
    struct stat status {};
    return lstat(name, &status) != 0 && errno == ENOENT;
}
