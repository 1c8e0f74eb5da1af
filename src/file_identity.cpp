// SPDX-License-Identifier: MIT
#include "file_identity.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static bool samePlace(const StoragePlace& a, const StoragePlace& b)
{
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.within == b.within;
}

// Two parts of one whole do not overlap; a part and its whole do.
static bool overlap(const StoragePlace& a, const StoragePlace& b)
{
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && !(a.within && b.within);
}

// False when the place was there already, or there is no room for it; no
// room leaves the identity incomplete.
static bool addPlace(FileIdentity& identity, mode_t kind, dev_t dev, ino_t ino, bool within = false)
{
    const StoragePlace place{kind, dev, ino, within};
    for (int i = 0; i < identity.placeCount; ++i) {
        if (samePlace(identity.places[i], place)) {
            return false;
        }
    }
    if (identity.placeCount == kMaxStoragePlaces) {
        identity.complete = false;
        return false;
    }
    identity.places[identity.placeCount++] = place;
    return true;
}

static bool isLoopDevice(dev_t device)
{
    return major(device) == LOOP_MAJOR;
}

// The loop driver encodes device numbers as the kernel's new_encode_dev,
// which the C library's major and minor read.
static dev_t driverDevice(__u64 encoded)
{
    return makedev(major(encoded), minor(encoded));
}

// Whether status is what was expected: a regular file (kind S_IFREG, the
// inode place when one is given) or the block device numbered device
// (kind S_IFBLK).
static bool isExpected(const struct stat& status, mode_t kind, const StoragePlace* place, dev_t device)
{
    if ((status.st_mode & S_IFMT) != kind) {
        return false;
    }
    if (kind == S_IFBLK) {
        return status.st_rdev == device;
    }
    return place == nullptr || (status.st_dev == place->dev && status.st_ino == place->ino);
}

// Opens a file read-only only when it is what was expected. Nothing is
// opened that could block, or that is a device of another kind: a name
// from sysfs, or in /dev, need not be what it should. -1 otherwise.
static int openExpected(const char* path, mode_t kind, const StoragePlace* place, dev_t device)
{
    struct stat named {};
    if (stat(path, &named) != 0 || !isExpected(named, kind, place, device)) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd != -1 && (fstat(fd, &opened) != 0 || !isExpected(opened, kind, place, device) ||
                     opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a sysfs attribute gives, with the newline the kernel adds taken
// off, and that alone. False when there is none, or more than fits.
static bool readSysfsText(const char* path, char* text, int size)
{
    const int fd = openExpected(path, S_IFREG, nullptr, 0);
    if (fd == -1) {
        return false;
    }
    const ssize_t n = read(fd, text, static_cast<size_t>(size));
    close(fd);
    if (n <= 0 || n == size) {
        return false;
    }
    text[n] = '\0';
    if (text[n - 1] == '\n') {
        text[n - 1] = '\0';
    }
    return true;
}

// What the kernel gives about a block device under /sys/dev/block.
static bool readDeviceText(dev_t device, const char* name, char* text, int size)
{
    char path[96];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), name);
    return readSysfsText(path, text, size);
}

// A device number as sysfs gives it: "MAJOR:MINOR".
static bool parseDevice(const char* text, dev_t& device)
{
    char* end = nullptr;
    const unsigned long deviceMajor = std::strtoul(text, &end, 10);
    if (end == text || *end != ':') {
        return false;
    }
    const char* minorText = end + 1;
    const unsigned long deviceMinor = std::strtoul(minorText, &end, 10);
    if (end == minorText || *end != '\0' || deviceMajor > 0xFFFFFFFFUL || deviceMinor > 0xFFFFFFFFUL) {
        return false;
    }
    device = makedev(static_cast<unsigned int>(deviceMajor), static_cast<unsigned int>(deviceMinor));
    return true;
}

// A node of the loop device numbered device, open read-only: udev's
// /dev/block name, the name the kernel gives it in /dev, or the usual
// /dev/loopN. -1 when none can be had.
static int openLoopNode(dev_t device)
{
    char path[128];
    std::snprintf(path, sizeof path, "/dev/block/%u:%u", major(device), minor(device));
    int fd = openExpected(path, S_IFBLK, nullptr, device);
    char uevent[512];
    if (fd == -1 && readDeviceText(device, "uevent", uevent, sizeof uevent)) {
        const char* name = std::strstr(uevent, "DEVNAME=");
        if (name != nullptr) {
            name += std::strlen("DEVNAME=");
            std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(std::strcspn(name, "\n")), name);
            fd = openExpected(path, S_IFBLK, nullptr, device);
        }
    }
    if (fd == -1) {
        std::snprintf(path, sizeof path, "/dev/loop%u", minor(device));
        fd = openExpected(path, S_IFBLK, nullptr, device);
    }
    return fd;
}

// The regular file behind the loop device loop, which the driver says is
// file, opened by the name sysfs gives; -1 when that name no longer leads
// to it.
static int openBackingFile(dev_t loop, const StoragePlace& file, char* name, int size)
{
    if (!readDeviceText(loop, "loop/backing_file", name, size)) {
        return -1;
    }
    return openExpected(name, S_IFREG, &file, 0);
}

static int openBackingFile(dev_t loop, const StoragePlace& file)
{
    char name[kMaxBackingName];
    return openBackingFile(loop, file, name, sizeof name);
}

static void addFileSystemHolders(FileIdentity& holders, dev_t fileSystem, int fd);
static void addDevice(FileIdentity& identity, dev_t device, bool withHolders);
static bool partitionDisk(dev_t device, dev_t& disk);

// The storage under the file system of the regular file behind the loop
// device loop. An anonymous file system may still have devices (btrfs),
// which only a file on it can tell: one that cannot be opened leaves the
// holders incomplete.
static void addBackingFileHolders(FileIdentity& holders, dev_t loop, const StoragePlace& file)
{
    const int fd = major(file.dev) == 0 ? openBackingFile(loop, file) : -1;
    if (major(file.dev) == 0 && fd == -1) {
        holders.complete = false;
    }
    addFileSystemHolders(holders, file.dev, fd);
    if (fd != -1) {
        close(fd);
    }
}

// What is behind the loop device numbered device, open on fd, as its
// driver says, link by link. With withHolders, also the storage under the
// file system of each file in the chain.
static void addLoopChain(FileIdentity& identity, int fd, dev_t device, bool withHolders)
{
    loop_info64 info{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        // An unbound loop device has nothing behind it.
        identity.complete = identity.complete && errno == ENXIO;
        return;
    }
    const StoragePlace file{0, driverDevice(info.lo_device), static_cast<ino_t>(info.lo_inode), false};
    const bool isNew = addPlace(identity, 0, file.dev, file.ino);
    if (info.lo_rdevice != 0) {
        addDevice(identity, driverDevice(info.lo_rdevice), withHolders);
        return;
    }
    if (!identity.hasBackingFile) {
        identity.hasBackingFile = true;
        identity.backingFile = file;
        identity.backingLoop = device;
    }
    if (withHolders && isNew) {
        addBackingFileHolders(identity, device, file);
    }
}

// A block device, and for a loop device what is behind it. With
// withHolders, also a partition's disk.
static void addDevice(FileIdentity& identity, dev_t device, bool withHolders)
{
    if (!addPlace(identity, S_IFBLK, device, 0)) {
        return;
    }
    dev_t disk = 0;
    if (withHolders && partitionDisk(device, disk)) {
        addDevice(identity, disk, withHolders);
    }
    if (!isLoopDevice(device)) {
        return;
    }
    const int fd = openLoopNode(device);
    if (fd == -1) {
        identity.complete = false;
        return;
    }
    addLoopChain(identity, fd, device, withHolders);
    close(fd);
}

// The devices of the btrfs file system that holds the file open on fd, as
// sysfs lists them for its id. False when they cannot all be found.
static bool addBtrfsDevices(FileIdentity& holders, int fd)
{
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
        return false;
    }
    char folder[128];
    int length = std::snprintf(folder, sizeof folder, "/sys/fs/btrfs/");
    for (int i = 0; i < BTRFS_FSID_SIZE; ++i) {
        length += std::snprintf(folder + length, sizeof folder - static_cast<size_t>(length), "%s%02x",
                                i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", info.fsid[i]);
    }
    std::snprintf(folder + length, sizeof folder - static_cast<size_t>(length), "/devices");
    DIR* devices = opendir(folder);
    if (devices == nullptr) {
        return false;
    }
    __u64 found = 0;
    bool readable = true;
    for (const dirent* entry = readdir(devices); entry != nullptr; entry = readdir(devices)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char path[512];
        char text[32];
        std::snprintf(path, sizeof path, "%s/%s/dev", folder, entry->d_name);
        dev_t device = 0;
        if (!readSysfsText(path, text, sizeof text) || !parseDevice(text, device)) {
            readable = false;
            continue;
        }
        ++found;
        addDevice(holders, device, true);
    }
    closedir(devices);
    return readable && found >= info.num_devices;
}

// The storage under the file system numbered fileSystem; fd is a file on
// it, or -1 where none is open.
static void addFileSystemHolders(FileIdentity& holders, dev_t fileSystem, int fd)
{
    if (major(fileSystem) != 0) {
        addDevice(holders, fileSystem, true);
        return;
    }
    // Anonymous devices (tmpfs, overlayfs, proc) have no storage of their
    // own to write to, but btrfs gives each subvolume one too.
    struct statfs fileSystemStatus {};
    if (fd == -1) {
        return;
    }
    if (fstatfs(fd, &fileSystemStatus) != 0) {
        holders.complete = false;
        return;
    }
    // A 32-bit machine keeps the magic in an int.
    if (static_cast<uint32_t>(fileSystemStatus.f_type) == BTRFS_SUPER_MAGIC &&
        !addBtrfsDevices(holders, fd)) {
        holders.complete = false;
    }
}

// The disk of a partition, as sysfs gives it.
static bool partitionDisk(dev_t device, dev_t& disk)
{
    char text[32];
    return readDeviceText(device, "partition", text, sizeof text) &&
           readDeviceText(device, "../dev", text, sizeof text) && parseDevice(text, disk);
}

// A partition lies within its disk, and within all that the disk rests on.
static void addWithin(FileIdentity& identity, dev_t disk)
{
    FileIdentity whole{};
    whole.complete = true;
    addDevice(whole, disk, false);
    for (int i = 0; i < whole.placeCount; ++i) {
        const StoragePlace& place = whole.places[i];
        addPlace(identity, place.kind, place.dev, place.ino, true);
    }
    identity.complete = identity.complete && whole.complete;
}

void identifyFile(int fd, const struct stat& status, FileIdentity& identity)
{
    identity.type = status.st_mode & S_IFMT;
    identity.dev = status.st_dev;
    identity.rdev = status.st_rdev;
    identity.placeCount = 0;
    identity.complete = true;
    identity.hasBackingFile = false;
    identity.empty = S_ISREG(status.st_mode) && status.st_size == 0;
    addPlace(identity, 0, status.st_dev, status.st_ino);
    if (S_ISCHR(status.st_mode)) {
        addPlace(identity, S_IFCHR, status.st_rdev, 0);
    }
    dev_t disk = 0;
    if (S_ISBLK(status.st_mode)) {
        addPlace(identity, S_IFBLK, status.st_rdev, 0);
        if (isLoopDevice(status.st_rdev)) {
            addLoopChain(identity, fd, status.st_rdev, false);
        } else if (partitionDisk(status.st_rdev, disk)) {
            addWithin(identity, disk);
        }
    }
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

static bool sharePlace(const FileIdentity& a, const FileIdentity& b)
{
    for (int i = 0; i < a.placeCount; ++i) {
        for (int j = 0; j < b.placeCount; ++j) {
            if (overlap(a.places[i], b.places[j])) {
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
    if (sharePlace(a, b)) {
        return Overlap::same;
    }
    if ((!a.complete || !b.complete) && canHoldBytes(a) && canHoldBytes(b)) {
        return Overlap::possible;
    }
    return Overlap::none;
}

Overlap holdsFileSystemOf(const FileIdentity& output, const FileIdentity& source, int sourceFd)
{
    // Only a device, or a file with bytes in it that a loop device could
    // rest on, can hold a file system; a new output asks the kernel
    // nothing more.
    if (isNullDevice(output) || !canHoldBytes(output)) {
        return Overlap::none;
    }
    FileIdentity holders{};
    holders.complete = true;
    addFileSystemHolders(holders, source.dev, sourceFd);
    // A loop source's bytes are its file's, which lies on a file system
    // too. (The links between are device nodes, whose own file systems
    // hold none of its bytes.)
    if (source.hasBackingFile) {
        addBackingFileHolders(holders, source.backingLoop, source.backingFile);
    }
    if (sharePlace(output, holders)) {
        return Overlap::same;
    }
    return holders.complete ? Overlap::none : Overlap::possible;
}

int openLoopBackingFile(const FileIdentity& source, char* name, int size)
{
    return source.hasBackingFile ? openBackingFile(source.backingLoop, source.backingFile, name, size) : -1;
}
