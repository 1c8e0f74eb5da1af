// SPDX-License-Identifier: MIT
#include "disk_partitions.h"

#include "sysfs_attributes.h"

PartitionLook findPartition(dev_t device, DiskPartition& part)
{
    char text[32];
    if (!readDeviceText(device, "partition", text, sizeof text)) {
        return PartitionLook::notAPartition;
    }
    if (!readDeviceText(device, "../dev", text, sizeof text) || !parseDevice(text, part.disk)) {
        return PartitionLook::diskUnknown;
    }
    uint64_t start = 0;
    uint64_t size = 0;
    constexpr uint64_t kMostSectors = UINT64_MAX / kSectorSize;
    part.rangeKnown = readDeviceNumber(device, "start", start) && readDeviceNumber(device, "size", size) &&
                      start <= kMostSectors && size <= kMostSectors - start;
    part.start = part.rangeKnown ? start * kSectorSize : 0;
    part.size = part.rangeKnown ? size * kSectorSize : 0;
    return PartitionLook::partition;
}
