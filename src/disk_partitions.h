// SPDX-License-Identifier: MIT
// Where a partition lies on its disk, as sysfs gives it: the disk, and the
// partition's start and size in 512-byte sectors.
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
