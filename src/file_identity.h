// SPDX-License-Identifier: MIT
// Where an open file's bytes live, so that two names of the same storage
// are recognised: the same inode, the same device under another node, a
// loop device and the files and devices behind it, link by link as the
// loop driver gives them, and the devices and files under the file system
// that holds a file: a partition's disk, a loop device's chain, a btrfs
// file system's devices.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// One place that holds bytes: an inode, or a block or character device.
// A partition lies within its disk and what the disk rests on: it
// overlaps them, but not the other partitions within the same disk.
struct StoragePlace {
    mode_t kind;  // 0 for an inode, S_IFBLK or S_IFCHR for a device
    dev_t dev;    // the inode's file system, or the device's number
    ino_t ino;    // the inode; 0 for a device
    bool within;  // the file lies within this place, a part of it
};

// Two places a link: a chain of 127 loop devices fits. One that does not,
// or that cannot be followed to its end, leaves the identity incomplete.
inline constexpr int kMaxStoragePlaces = 256;

// Room for a backing file's name as sysfs shows it: a path, and a mark
// that the file was unlinked.
inline constexpr int kMaxBackingName = 8192;

struct FileIdentity {
    mode_t type;  // the S_IFMT bits
    dev_t dev;    // the file system that holds the file
    dev_t rdev;   // for devices, the device number
    // The file itself, its device, for a bound loop device every file and
    // device behind it, and for a partition what it lies within.
    StoragePlace places[kMaxStoragePlaces];
    int placeCount;
    // False when some storage behind it could not be found.
    bool complete;
    bool empty;  // a regular file of no bytes
    // For a loop device whose chain ends in a regular file: that file, and
    // the loop device bound to it.
    bool hasBackingFile;
    StoragePlace backingFile;
    dev_t backingLoop;
};

enum class Overlap {
    none,      // the two share no storage
    possible,  // storage behind one of them could not be found
    same,      // writing one overwrites the other
};

// Describes the file open on fd, whose fstat gave status.
void identifyFile(int fd, const struct stat& status, FileIdentity& identity);

// Whether writing to b would overwrite the bytes of a, or a those of b.
// The null device has nothing to lose and is never the same as anything.
Overlap compareStorage(const FileIdentity& a, const FileIdentity& b);

// Whether writing to output would overwrite the storage under the file
// system that holds source, which is open on sourceFd: its block device,
// that device's disk when it is a partition, the devices of a btrfs file
// system, and for each loop device among them the files and devices
// behind it, with the storage under their file systems in turn.
Overlap holdsFileSystemOf(const FileIdentity& output, const FileIdentity& source, int sourceFd);

// Opens, read-only, the regular file at the end of a loop device's chain,
// found by the name that sysfs gives and counted only when it is the file
// that the driver named, which is left in name (of size bytes). -1 when it
// cannot be had.
int openLoopBackingFile(const FileIdentity& source, char* name, int size);
