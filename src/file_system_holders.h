// SPDX-License-Identifier: MIT
// The block devices under a file system: its own device, a btrfs file
// system's devices, and the devices under each layer of an overlayfs.
#pragma once

#include <cstdint>

#include <sys/types.h>

// The statfs magic of the file system that holds the file open on fd, or 0
// when it cannot be had. A 32-bit machine keeps the magic in an int.
uint32_t fileSystemMagic(int fd);

inline constexpr int kMaxFileSystemDevices = 64;

struct FileSystemDevices {
    dev_t devices[kMaxFileSystemDevices];
    int count;
    bool complete;  // false when some device under it could not be found
};

// The devices under the file system numbered fileSystem; fd is a file on
// it, or -1 where none is open. Appends to found.
void findFileSystemDevices(dev_t fileSystem, int fd, FileSystemDevices& found);
