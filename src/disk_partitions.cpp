// SPDX-License-Identifier: MIT
#include "disk_partitions.h"

#include <cstdio>
#include <cstring>

#include <dirent.h>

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

bool findStackedDevices(dev_t device, StackedDevices& below)
{
    below.count = 0;
    char folder[kDevicePathSize];
    devicePath(device, "slaves", folder);
    DIR* listed = opendir(folder);
    if (listed == nullptr) {
        return true;
    }
    bool readable = true;
    for (const dirent* entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char path[kDevicePathSize + sizeof entry->d_name + 8];
        char text[32];
        std::snprintf(path, sizeof path, "%s/%s/dev", folder, entry->d_name);
        dev_t slave = 0;
        if (below.count == kMaxStackedDevices || !readSysfsText(path, text, sizeof text) ||
            !parseDevice(text, slave)) {
            readable = false;
            continue;
        }
        below.devices[below.count++] = slave;
    }
    closedir(listed);
    return readable;
}

int findDiskPartitions(dev_t disk, dev_t* partitions, int capacity)
{
    char folder[kDevicePathSize];
    devicePath(disk, "", folder);
    DIR* listed = opendir(folder);
    if (listed == nullptr) {
        return 0;
    }
    int count = 0;
    for (const dirent* entry = readdir(listed); entry != nullptr && count < capacity;
         entry = readdir(listed)) {
        char path[kDevicePathSize + sizeof entry->d_name + 16];
        char text[32];
        std::snprintf(path, sizeof path, "%s%s/partition", folder, entry->d_name);
        if (entry->d_name[0] == '.' || !readSysfsText(path, text, sizeof text)) {
            continue;
        }
        std::snprintf(path, sizeof path, "%s%s/dev", folder, entry->d_name);
        if (readSysfsText(path, text, sizeof text) && parseDevice(text, partitions[count])) {
            ++count;
        }
    }
    closedir(listed);
    return count;
}
