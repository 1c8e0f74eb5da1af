// SPDX-License-Identifier: MIT
// Where an open file's bytes live, so that two names of the same storage
// are recognised: the same inode, the same device under another node, or
// a loop device and the file behind it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct FileIdentity {
    mode_t type;  // the S_IFMT bits
    dev_t dev;
    ino_t ino;
    dev_t rdev;  // for devices, the device number
    // For a bound loop device, the file that holds its bytes.
    bool backed;
    dev_t backingDev;
    ino_t backingIno;
};

// Describes the file open on fd, whose fstat gave status.
FileIdentity identifyFile(int fd, const struct stat& status);

// Whether writing to b would overwrite the bytes of a. The null device has
// nothing to lose and is never the same as anything.
bool sameStorage(const FileIdentity& a, const FileIdentity& b);
