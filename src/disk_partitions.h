// SPDX-License-Identifier: MIT
// What a block device lies on, as sysfs gives it: a partition's disk, and
// its start and size in 512-byte sectors; a stacked device's devices.
#pragma once

#include <cstdint>

#include <sys/types.h>

inline constexpr uint64_t kSectorSize = 512;

struct DiskPartition {
    dev_t disk;
    uint64_t start;   // in bytes from the disk's first
    uint64_t size;    // in bytes
    bool rangeKnown;  // false: the disk is known, where on it is not
};

enum class PartitionLook {
    notAPartition,  // a whole disk, or nothing sysfs knows
    partition,      // part filled in
    diskUnknown,    // a partition whose disk cannot be found
};

PartitionLook findPartition(dev_t device, DiskPartition& part);

inline constexpr int kMaxStackedDevices = 32;

struct StackedDevices {
    dev_t devices[kMaxStackedDevices];
    int count;
};

// The devices that a stacked device (device-mapper, md RAID) lies on, as
// its slaves/ folder lists them; none for a device that stacks on nothing.
// False when one cannot be read, or more are listed than fit.
bool findStackedDevices(dev_t device, StackedDevices& below);

inline constexpr int kMaxDiskPartitions = 128;

// The partitions of the disk numbered disk, as its sysfs folder lists
// them: at most capacity, into partitions. How many were found.
int findDiskPartitions(dev_t disk, dev_t* partitions, int capacity);

// Whether the partition numbered partition lies over bytes [start, end) of
// its disk: where its range cannot be read, it may.
bool partitionMeets(dev_t partition, uint64_t start, uint64_t end);
