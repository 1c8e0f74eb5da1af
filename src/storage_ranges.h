// SPDX-License-Identifier: MIT
// Where a file's bytes lie: each name resolved, link by link, to byte
// ranges of the storage below it, down to the bottom (a whole disk, or a
// regular file). A partition is a range of its disk, a loop device a range
// of its backing file or device, and ranges compose down a chain. Two
// names overlap when they share a place and their ranges there meet.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

#include "loop_driver.h"

// A range that runs to wherever its place ends.
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// One place that holds bytes: an inode, or a block or character device.
struct StoragePlace {
    mode_t kind;  // 0 for an inode, S_IFBLK or S_IFCHR for a device
    dev_t dev;    // the inode's file system, or the device's number
    ino_t ino;    // the inode; 0 for a device
};

// Bytes [start, end) of a place.
struct StorageRange {
    StoragePlace place;
    uint64_t start;
    uint64_t end;
};

// One range a loop device, and two a partition of a loop disk: a chain of
// 255 loop devices over a file fits, or of 127 such partitions. One that
// does not, or that cannot be followed to its end, leaves the identity
// incomplete.
inline constexpr int kMaxStorageRanges = 256;

struct FileIdentity {
    mode_t type;  // the S_IFMT bits
    dev_t dev;    // the file system that holds the file
    dev_t rdev;   // for devices, the device number
    // The file itself, and for a device every range below it.
    StorageRange ranges[kMaxStorageRanges];
    int rangeCount;
    // False when some storage below could not be found, or where on it.
    bool complete;
    bool empty;  // a regular file of no bytes
    // For a device whose chain ends in a regular file: that file, and the
    // loop device bound to it.
    bool hasBackingFile;
    LoopBinding backingFile;
    dev_t backingLoop;
};

enum class Overlap {
    none,      // the two share no storage
    possible,  // storage below one of them could not be found
    same,      // writing one overwrites the other
};

// Describes the file open on fd, whose fstat gave status.
void identifyFile(int fd, const struct stat& status, FileIdentity& identity);

// Describes the block device numbered device, open on fd.
void identifyDevice(int fd, dev_t device, FileIdentity& identity);

// Describes the loop device numbered device from what sysfs says of it
// (its file by name, offset and size limit), for a device whose node this
// user cannot open. A name that no longer leads to its file leaves the
// identity incomplete.
void identifyLoopFromSysfs(dev_t device, FileIdentity& identity);

// Whether writing to b would overwrite the bytes of a, or a those of b.
// The null device has nothing to lose and is never the same as anything.
Overlap compareStorage(const FileIdentity& a, const FileIdentity& b);

// Whether the two share a place where their ranges meet.
bool shareBytes(const FileIdentity& a, const FileIdentity& b);

// Whether bytes lie in the storage under the file system that holds file,
// which is open on fileFd: its devices (a partition's range of its disk,
// the devices of a btrfs file system, those under an overlayfs's layers)
// and for each loop device among them the ranges of the files and devices
// behind it, with the storage under their file systems in turn. Asked both
// ways: of the output against the source's file system, whose storage the
// output must not overwrite, and of the source against the output's,
// where writing the output would write into the source.
Overlap liesUnderFileSystemOf(const FileIdentity& bytes, const FileIdentity& file, int fileFd);

// Whether writing output writes into the file at the end of source's
// chain, elsewhere in it than the source (a sibling partition of a loop
// disk, say): that file then changes where the source does not.
bool writesIntoBackingFile(const FileIdentity& output, const FileIdentity& source);

// Opens, read-only, the regular file at the end of a loop device's chain,
// found by the name that sysfs gives and counted only when it is the file
// that the driver named, which is left in name (of size bytes). -1 when it
// cannot be had.
int openLoopBackingFile(const FileIdentity& source, char* name, int size);
