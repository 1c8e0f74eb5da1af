// SPDX-License-Identifier: MIT
// The storage under a file system: its own block device, a btrfs file
// system's devices, the devices under each layer of an overlayfs, and the
// file that a file system is mounted from with no loop device between.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

// The statfs magic of the file system that holds the file open on fd, or 0
// when it cannot be had. A 32-bit machine keeps the magic in an int.
uint32_t fileSystemMagic(int fd);

inline constexpr int kMaxFileSystemDevices = 64;

inline constexpr int kMaxFileSystemFiles = 4;

// A regular file, by its file system and inode.
struct FileSystemFile {
    dev_t fileSystem;
    ino_t inode;
};

struct FileSystemDevices {
    dev_t devices[kMaxFileSystemDevices];
    int count;
    // Files mounted from directly (erofs, from Linux 6.12).
    FileSystemFile files[kMaxFileSystemFiles];
    int fileCount;
    bool complete;  // false when some storage under it could not be found
};

// The devices under the file system numbered fileSystem; fd is a file on
// it, or -1 where none is open. Appends to found.
void findFileSystemDevices(dev_t fileSystem, int fd, FileSystemDevices& found);

// The layer's own file that the overlayfs file open on fd (whose fstat
// gave status) is, opened read-only: found under each layer folder at the
// file's place under the mount, and known by its inode. Its name is left
// in realName, of size bytes. -1 when it cannot be found.
int openOverlayLayerFile(int fd, const struct stat& status, char* realName, int size);
