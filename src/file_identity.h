// SPDX-License-Identifier: MIT
// Where an open file's bytes live, so that two names of the same storage
// are recognised: the same inode, the same device under another node, a
// loop device and the files and devices behind it, however deep the chain,
// and the disk that holds a file's file system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// One place that holds bytes: an inode, or a block or character device.
struct StoragePlace {
    mode_t kind;  // 0 for an inode, S_IFBLK or S_IFCHR for a device
    dev_t dev;    // the inode's file system, or the device's number
    ino_t ino;    // the inode; 0 for a device
};

inline constexpr int kMaxStoragePlaces = 12;

struct FileIdentity {
    mode_t type;  // the S_IFMT bits
    dev_t dev;    // the file system that holds the file
    dev_t rdev;   // for devices, the device number
    // The file itself, its device, and for a bound loop device every file
    // and device behind it.
    StoragePlace places[kMaxStoragePlaces];
    int placeCount;
};

// Describes the file open on fd, whose fstat gave status.
FileIdentity identifyFile(int fd, const struct stat& status);

// Whether writing to b would overwrite the bytes of a, or a those of b.
// The null device has nothing to lose and is never the same as anything.
bool sameStorage(const FileIdentity& a, const FileIdentity& b);

// Whether writing to output would overwrite the storage under the file
// system that holds source: its block device, that device's disk when it
// is a partition, and, for a loop device, the files and devices behind it.
bool holdsFileSystemOf(const FileIdentity& output, const FileIdentity& source);

// The regular file at the end of a loop device's chain, when source is a
// bound loop device whose chain ends in one: its path as the loop driver
// gives it, in path (of size bytes), and its place. False otherwise.
bool loopBackingFile(const FileIdentity& source, char* path, int size, StoragePlace& file);
