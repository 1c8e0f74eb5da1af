// SPDX-License-Identifier: MIT
#include "storage_ranges.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk_partitions.h"
#include "file_system_holders.h"
#include "sysfs_attributes.h"

static bool samePlace(const StoragePlace& a, const StoragePlace& b)
{
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

static bool rangesMeet(const StorageRange& a, const StorageRange& b)
{
    return samePlace(a.place, b.place) && a.start < b.end && b.start < a.end;
}

// False when the range was there already, or there is no room for it; no
// room leaves the identity incomplete. An empty range holds nothing.
static bool addRange(FileIdentity& identity, const StoragePlace& place, uint64_t start, uint64_t end)
{
    if (start >= end) {
        return false;
    }
    for (int i = 0; i < identity.rangeCount; ++i) {
        const StorageRange& known = identity.ranges[i];
        if (samePlace(known.place, place) && known.start == start && known.end == end) {
            return false;
        }
    }
    if (identity.rangeCount == kMaxStorageRanges) {
        identity.complete = false;
        return false;
    }
    identity.ranges[identity.rangeCount++] = StorageRange{place, start, end};
    return true;
}

// [start, end) of a link, as it lies in what is below: from offset there,
// and no further than limit bytes from it.
struct Mapped {
    uint64_t start;
    uint64_t end;
};

static uint64_t addUpTo(uint64_t a, uint64_t b)
{
    return a > kToTheEnd - b ? kToTheEnd : a + b;
}

static Mapped mapRange(uint64_t start, uint64_t end, uint64_t offset, uint64_t limit)
{
    const uint64_t cappedEnd = end < limit ? end : limit;
    if (start >= cappedEnd) {
        return {0, 0};
    }
    return {addUpTo(offset, start), cappedEnd == kToTheEnd ? kToTheEnd : addUpTo(offset, cappedEnd)};
}

static void addDevice(FileIdentity& identity, dev_t device, uint64_t start, uint64_t end,
                      bool withFileSystems);

// The storage under the file system numbered fileSystem, each of its
// devices and files whole; fd is a file on it, or -1 where none is open.
static void addFileSystem(FileIdentity& identity, dev_t fileSystem, int fd)
{
    FileSystemDevices found{};
    found.complete = true;
    findFileSystemDevices(fileSystem, fd, found);
    identity.complete = identity.complete && found.complete;
    for (int i = 0; i < found.count; ++i) {
        addDevice(identity, found.devices[i], 0, kToTheEnd, true);
    }
    for (int i = 0; i < found.fileCount; ++i) {
        addRange(identity, StoragePlace{0, found.files[i].fileSystem, found.files[i].inode}, 0, kToTheEnd);
    }
}

// The storage under the file system of the regular file behind the loop
// device loop. An anonymous file system may still have devices (btrfs,
// overlayfs), which only a file on it can tell: one that cannot be opened
// leaves the identity incomplete.
static void addBackingFileSystem(FileIdentity& identity, dev_t loop, const LoopBinding& binding)
{
    int fd = -1;
    if (major(binding.fileSystem) == 0) {
        char name[kMaxBackingName];
        fd = openBackingFile(loop, binding, name, sizeof name);
        identity.complete = identity.complete && fd != -1;
    }
    addFileSystem(identity, binding.fileSystem, fd);
    if (fd != -1) {
        close(fd);
    }
}

// What is behind the loop device numbered device, bound as binding says,
// for its bytes [start, end). With withFileSystems, also the storage under
// the file system of a file at the chain's end.
static void addLoopBinding(FileIdentity& identity, dev_t device, const LoopBinding& binding, uint64_t start,
                           uint64_t end, bool withFileSystems)
{
    const uint64_t limit = binding.sizeLimit != 0 ? binding.sizeLimit : kToTheEnd;
    const Mapped below = mapRange(start, end, binding.offset, limit);
    if (binding.backingDevice != 0) {
        addDevice(identity, binding.backingDevice, below.start, below.end, withFileSystems);
        return;
    }
    const bool isNew =
        addRange(identity, StoragePlace{0, binding.fileSystem, binding.inode}, below.start, below.end);
    if (!identity.hasBackingFile) {
        identity.hasBackingFile = true;
        identity.backingFile = binding;
        identity.backingLoop = device;
    }
    if (withFileSystems && isNew) {
        addBackingFileSystem(identity, device, binding);
    }
}

// The same, as the driver of the loop device open on fd says.
static void addLoopBacking(FileIdentity& identity, int fd, dev_t device, uint64_t start, uint64_t end,
                           bool withFileSystems)
{
    LoopBinding binding{};
    if (!readLoopBinding(fd, binding)) {
        identity.complete = false;
        return;
    }
    if (binding.bound) {
        addLoopBinding(identity, device, binding, start, end, withFileSystems);
    }
}

// A stacked device's bytes lie somewhere on each device below it: all of
// each, for all they can be.
static void addStackedDevices(FileIdentity& identity, dev_t device, bool withFileSystems)
{
    StackedDevices below{};
    if (!findStackedDevices(device, below)) {
        identity.complete = false;
    }
    for (int i = 0; i < below.count; ++i) {
        addDevice(identity, below.devices[i], 0, kToTheEnd, withFileSystems);
    }
}

// Bytes [start, end) of a block device, and where they lie below it: a
// partition's on its disk, a stacked device's on the devices below it, a
// loop device's behind it.
static void addDevice(FileIdentity& identity, dev_t device, uint64_t start, uint64_t end,
                      bool withFileSystems)
{
    if (!addRange(identity, StoragePlace{S_IFBLK, device, 0}, start, end)) {
        return;
    }
    DiskPartition part{};
    switch (findPartition(device, part)) {
    case PartitionLook::partition:
        if (part.rangeKnown) {
            const Mapped onDisk = mapRange(start, end, part.start, part.size);
            addDevice(identity, part.disk, onDisk.start, onDisk.end, withFileSystems);
        } else {
            // Somewhere on the disk: all of it, for all it can be.
            addDevice(identity, part.disk, 0, kToTheEnd, withFileSystems);
        }
        return;
    case PartitionLook::diskUnknown:
        identity.complete = false;
        return;
    case PartitionLook::notAPartition:
        break;
    }
    addStackedDevices(identity, device, withFileSystems);
    if (!isLoopDevice(device)) {
        return;
    }
    const int fd = openDeviceNode(device);
    if (fd == -1) {
        identity.complete = false;
        return;
    }
    addLoopBacking(identity, fd, device, start, end, withFileSystems);
    close(fd);
}

static void startIdentity(FileIdentity& identity, mode_t type, dev_t dev, dev_t rdev)
{
    identity.type = type;
    identity.dev = dev;
    identity.rdev = rdev;
    identity.rangeCount = 0;
    identity.complete = true;
    identity.empty = false;
    identity.hasBackingFile = false;
}

void identifyDevice(int fd, dev_t device, FileIdentity& identity)
{
    startIdentity(identity, S_IFBLK, 0, device);
    DiskPartition part{};
    if (isLoopDevice(device) && findPartition(device, part) == PartitionLook::notAPartition) {
        // The loop device is open already: its driver is asked there.
        addRange(identity, StoragePlace{S_IFBLK, device, 0}, 0, kToTheEnd);
        addStackedDevices(identity, device, false);
        addLoopBacking(identity, fd, device, 0, kToTheEnd, false);
        return;
    }
    addDevice(identity, device, 0, kToTheEnd, false);
}

void identifyFile(int fd, const struct stat& status, FileIdentity& identity)
{
    if (S_ISBLK(status.st_mode)) {
        identifyDevice(fd, status.st_rdev, identity);
        identity.dev = status.st_dev;
        return;
    }
    startIdentity(identity, status.st_mode & S_IFMT, status.st_dev, status.st_rdev);
    identity.empty = S_ISREG(status.st_mode) && status.st_size == 0;
    if (S_ISCHR(status.st_mode)) {
        addRange(identity, StoragePlace{S_IFCHR, status.st_rdev, 0}, 0, kToTheEnd);
    } else {
        addRange(identity, StoragePlace{0, status.st_dev, status.st_ino}, 0, kToTheEnd);
    }
}

void identifyLoopFromSysfs(dev_t device, FileIdentity& identity)
{
    startIdentity(identity, S_IFBLK, 0, device);
    addRange(identity, StoragePlace{S_IFBLK, device, 0}, 0, kToTheEnd);
    char name[kMaxBackingName];
    LoopBinding binding{};
    struct stat backing {};
    if (!readDeviceText(device, "loop/backing_file", name, sizeof name) ||
        !readDeviceNumber(device, "loop/offset", binding.offset) ||
        !readDeviceNumber(device, "loop/sizelimit", binding.sizeLimit) || stat(name, &backing) != 0) {
        identity.complete = false;
        return;
    }
    binding.bound = true;
    binding.fileSystem = backing.st_dev;
    binding.inode = backing.st_ino;
    binding.backingDevice = S_ISBLK(backing.st_mode) ? backing.st_rdev : 0;
    addLoopBinding(identity, device, binding, 0, kToTheEnd, false);
}

static bool isNullDevice(const FileIdentity& file)
{
    return S_ISCHR(file.type) && file.rdev == makedev(1, 3);
}

// Whether a file could be a link of a loop chain, and has bytes to lose.
static bool canHoldBytes(const FileIdentity& file)
{
    return S_ISBLK(file.type) || (S_ISREG(file.type) && !file.empty);
}

bool shareBytes(const FileIdentity& a, const FileIdentity& b)
{
    for (int i = 0; i < a.rangeCount; ++i) {
        for (int j = 0; j < b.rangeCount; ++j) {
            if (rangesMeet(a.ranges[i], b.ranges[j])) {
                return true;
            }
        }
    }
    return false;
}

Overlap compareStorage(const FileIdentity& a, const FileIdentity& b)
{
    if (isNullDevice(a) || isNullDevice(b)) {
        return Overlap::none;
    }
    if (shareBytes(a, b)) {
        return Overlap::same;
    }
    if ((!a.complete || !b.complete) && canHoldBytes(a) && canHoldBytes(b)) {
        return Overlap::possible;
    }
    return Overlap::none;
}

Overlap liesUnderFileSystemOf(const FileIdentity& bytes, const FileIdentity& file, int fileFd)
{
    // Only a device, or a file with bytes in it that a loop device could
    // rest on, can hold a file system; an empty file (a new output) asks
    // the kernel nothing more.
    if (isNullDevice(bytes) || !canHoldBytes(bytes)) {
        return Overlap::none;
    }
    FileIdentity holders{};
    startIdentity(holders, 0, 0, 0);
    // A device node's own file system holds none of the device's bytes.
    if (!S_ISBLK(file.type)) {
        addFileSystem(holders, file.dev, fileFd);
    }
    // A loop device's bytes are its file's, which lies on a file system
    // too.
    if (file.hasBackingFile) {
        addBackingFileSystem(holders, file.backingLoop, file.backingFile);
    }
    if (shareBytes(bytes, holders)) {
        return Overlap::same;
    }
    return holders.complete ? Overlap::none : Overlap::possible;
}

bool writesIntoBackingFile(const FileIdentity& output, const FileIdentity& source)
{
    if (!source.hasBackingFile) {
        return false;
    }
    const StoragePlace file{0, source.backingFile.fileSystem, source.backingFile.inode};
    for (int i = 0; i < output.rangeCount; ++i) {
        if (samePlace(output.ranges[i].place, file)) {
            return true;
        }
    }
    return false;
}

int openLoopBackingFile(const FileIdentity& source, char* name, int size)
{
    return source.hasBackingFile ? openBackingFile(source.backingLoop, source.backingFile, name, size) : -1;
}
