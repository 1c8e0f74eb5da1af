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
    // A partition's sysfs folder sits inside its disk's folder, so the parent's dev attribute
    // holds the disk's number.
    if (!readDeviceText(device, "../dev", text, sizeof text) || !parseDevice(text, part.disk)) {
        return PartitionLook::diskUnknown;
    }
    uint64_t start = 0;
    uint64_t size = 0;
    // Bounding start and size together keeps both byte values, and their sum, within 64 bits,
    // which partitionMeets relies on when it adds them. Start 2048 and size 4096 become bytes
    // 1048576 and 2097152.
    constexpr uint64_t kMostSectors = UINT64_MAX / kSectorSize;
    part.rangeKnown = readDeviceNumber(device, "start", start) && readDeviceNumber(device, "size", size) &&
                      start <= kMostSectors && size <= kMostSectors - start;
    part.start = part.rangeKnown ? start * kSectorSize : 0;
    part.size = part.rangeKnown ? size * kSectorSize : 0;
    return PartitionLook::partition;
}

// The device number that the entry name of a sysfs folder gives in its
// dev attribute.
static bool entryDevice(const char* folder, const char* name, dev_t& device)
{
    char path[kDevicePathSize + sizeof(dirent::d_name) + 16];
    char text[32];
    std::snprintf(path, sizeof path, "%s/%s/dev", folder, name);
    return readSysfsText(path, text, sizeof text) && parseDevice(text, device);
}

bool findStackedDevices(dev_t device, StackedDevices& below)
{
    below.count = 0;
    char folder[kDevicePathSize];
    devicePath(device, "slaves", folder);
    DIR* listed = opendir(folder);
    if (listed == nullptr) {
        // A folder that cannot be opened counts as a device that stacks on nothing, with count
        // left at zero.
        return true;
    }
    bool readable = true;
    for (const dirent* entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        dev_t slave = 0;
        // The capacity test comes first, so a full array is never indexed past its end. After a
        // failure the loop still gathers the other devices, but the result stays false.
        if (below.count == kMaxStackedDevices || !entryDevice(folder, entry->d_name, slave)) {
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
    devicePath(disk, ".", folder);
    DIR* listed = opendir(folder);
    if (listed == nullptr) {
        return 0;
    }
    int count = 0;
    for (const dirent* entry = readdir(listed); entry != nullptr && count < capacity;
         entry = readdir(listed)) {
        char path[kDevicePathSize + sizeof entry->d_name + 16];
        char text[32];
        std::snprintf(path, sizeof path, "%s/%s/partition", folder, entry->d_name);
        // Only a partition's folder has a partition attribute, which passes over the disk's other
        // subfolders. The number is parsed straight into the next free slot, and count moves on
        // only on success, so a failed entry's slot is reused.
        if (entry->d_name[0] != '.' && readSysfsText(path, text, sizeof text) &&
            entryDevice(folder, entry->d_name, partitions[count])) {
            ++count;
        }
    }
    closedir(listed);
    return count;
}

bool partitionMeets(dev_t partition, uint64_t start, uint64_t end)
{
    DiskPartition part{};
    // Both ranges are half-open: a partition over [1048576, 2097152) does not meet bytes that
    // start at 2097152.
    return findPartition(partition, part) != PartitionLook::partition || !part.rangeKnown ||
           (part.start < end && start < part.start + part.size);
}
