// SPDX-License-Identifier: MIT
#include "device_claim.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checked_open.h"
#include "disk_partitions.h"
#include "loop_driver.h"

int openExclusively(int fd, const char* name, int flags, const struct stat& status)
{
    return reopenFile(fd, name, flags | O_EXCL, status);
}

// Whether target lies on the loop device numbered loop, or is it: then
// the loop device is below it, not above.
static bool liesOn(const FileIdentity& target, dev_t loop)
{
    for (int i = 0; i < target.rangeCount; ++i) {
        const StoragePlace& place = target.ranges[i].place;
        if (place.kind == S_IFBLK && place.dev == loop) {
            return true;
        }
    }
    return false;
}

// Whether the loop device numbered loop rests on bytes of target; with
// inUse, only when the device is in use too. A device whose chain cannot
// be followed counts as resting on them.
static bool restsOn(dev_t loop, const FileIdentity& target, bool inUse)
{
    if (liesOn(target, loop)) {
        return false;
    }
    char path[kLoopNodePathSize];
    const int fd = openDeviceNode(loop, path);
    FileIdentity above{};
    if (fd == -1) {
        // A node this user may not open (loop devices are root's and the
        // disk group's) is known by what sysfs says of it; one that rests on
        // the target cannot be asked whether it is in use, and is taken to
        // be.
        identifyLoopFromSysfs(loop, above);
        return shareBytes(above, target);
    }
    identifyDevice(fd, loop, above);
    bool rests = shareBytes(above, target) || !above.complete;
    if (rests && inUse) {
        // The kernel's own claims (a mount, a swap, a held partition)
        // refuse an exclusive open; an idle device's refuse nothing.
        struct stat status {};
        const int exclusive =
            fstat(fd, &status) == 0 ? openExclusively(fd, path, O_RDONLY | O_NONBLOCK, status) : -1;
        rests = exclusive == -1;
        if (exclusive != -1) {
            close(exclusive);
        }
    }
    close(fd);
    return rests;
}

// Whether the file that sysfs names as a loop device's backing file is
// plainly none of target's: a regular file that holds none of its bytes.
// The name is the file's path as the kernel sees it now, so it leads
// elsewhere only where a later mount covers its folder, or from another
// mount namespace.
static bool namesNoneOf(const char* backingName, const FileIdentity& target)
{
    struct stat status {};
    if (stat(backingName, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    for (int i = 0; i < target.rangeCount; ++i) {
        const StoragePlace& place = target.ranges[i].place;
        if (place.kind == 0 && place.dev == status.st_dev && place.ino == status.st_ino) {
            return false;
        }
    }
    return true;
}

// Whether a bound loop device rests on bytes of target (in use, with
// inUse); without sysfs to list them, nothing can be said. Only those
// that sysfs does not show to be over some other file are opened and
// asked.
static bool findLoopOver(const FileIdentity& target, bool inUse)
{
    LoopScan scan{};
    if (!startLoopScan(scan)) {
        return false;
    }
    bool found = false;
    while (!found && nextBoundLoop(scan)) {
        dev_t loop = 0;
        if ((scan.named && namesNoneOf(scan.backingName, target)) || !scannedLoopDevice(scan, loop)) {
            continue;
        }
        found = restsOn(loop, target, inUse);
    }
    endLoopScan(scan);
    return found;
}

bool loopInUseOver(const FileIdentity& device)
{
    return findLoopOver(device, true);
}

// Whether the block device numbered device is held by another: mounted,
// swapped on, part of a set, opened by a program for itself. One whose
// node cannot be had cannot be asked.
static bool claimed(dev_t device)
{
    char path[kLoopNodePathSize];
    const int fd = openDeviceNode(device, path);
    if (fd == -1) {
        return false;
    }
    struct stat status {};
    const int exclusive =
        fstat(fd, &status) == 0 ? openExclusively(fd, path, O_RDONLY | O_NONBLOCK, status) : -1;
    const bool busy = exclusive == -1 && errno == EBUSY;
    if (exclusive != -1) {
        close(exclusive);
    }
    close(fd);
    return busy;
}

enum class PartitionClaim {
    none,   // the disk has no partitions
    apart,  // none that meets the bytes is held
    meets,  // one that meets them is held
};

// Which of the disk's partitions, over bytes [start, end) of it, are held
// by another.
static PartitionClaim claimedPartition(dev_t disk, uint64_t start, uint64_t end)
{
    dev_t partitions[kMaxDiskPartitions];
    const int count = findDiskPartitions(disk, partitions, kMaxDiskPartitions);
    for (int i = 0; i < count; ++i) {
        if (partitionMeets(partitions[i], start, end) && claimed(partitions[i])) {
            return PartitionClaim::meets;
        }
    }
    return count == 0 ? PartitionClaim::none : PartitionClaim::apart;
}

bool inUseBelow(const FileIdentity& device)
{
    for (int i = 0; i < device.rangeCount; ++i) {
        const StorageRange& range = device.ranges[i];
        if (range.place.kind != S_IFBLK || range.place.dev == device.rdev || !claimed(range.place.dev)) {
            continue;
        }
        // A disk is held while any of its partitions is.
        if (claimedPartition(range.place.dev, range.start, range.end) != PartitionClaim::apart) {
            return true;
        }
    }
    return false;
}

bool heldElsewhere(int fd, const FileIdentity& file)
{
    // A write lease is granted only while no other file description has
    // the file open, the kernel's own included.
    if (leaseGranted(fd, F_WRLCK)) {
        return false;
    }
    if (errno == EAGAIN || errno == EBUSY) {
        return true;
    }
    // No lease to be had (a file of another user without CAP_LEASE, a file
    // system without leases): the loop driver is asked of each device.
    return findLoopOver(file, false);
}
