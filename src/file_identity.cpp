// SPDX-License-Identifier: MIT
#include "file_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Loop devices on loop devices, as deep as the driver allows.
static constexpr int kMaxLoopDepth = 8;

static bool samePlace(const StoragePlace& a, const StoragePlace& b)
{
    return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino;
}

static void addPlace(FileIdentity& identity, mode_t kind, dev_t dev, ino_t ino)
{
    const StoragePlace place{kind, dev, ino};
    for (int i = 0; i < identity.placeCount; ++i) {
        if (samePlace(identity.places[i], place)) {
            return;
        }
    }
    if (identity.placeCount < kMaxStoragePlaces) {
        identity.places[identity.placeCount++] = place;
    }
}

static bool isLoopDevice(dev_t device)
{
    return major(device) == LOOP_MAJOR;
}

// One line that the kernel gives about a block device under
// /sys/dev/block, without its newline. False when there is none.
static bool readDeviceLine(dev_t device, const char* name, char* text, int size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    const ssize_t n = read(fd, text, static_cast<size_t>(size - 1));
    close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

// The files and devices behind a loop device, link by link, as the loop
// driver names them.
static void addLoopChain(FileIdentity& identity, dev_t device, int depth)
{
    char path[4096];
    struct stat status {};
    if (depth > kMaxLoopDepth || !isLoopDevice(device) ||
        !readDeviceLine(device, "loop/backing_file", path, sizeof path) || stat(path, &status) != 0) {
        return;
    }
    addPlace(identity, 0, status.st_dev, status.st_ino);
    if (S_ISBLK(status.st_mode)) {
        addPlace(identity, S_IFBLK, status.st_rdev, 0);
        addLoopChain(identity, status.st_rdev, depth + 1);
    }
}

FileIdentity identifyFile(int fd, const struct stat& status)
{
    FileIdentity identity{};
    identity.type = status.st_mode & S_IFMT;
    identity.dev = status.st_dev;
    identity.rdev = status.st_rdev;
    addPlace(identity, 0, status.st_dev, status.st_ino);
    if (S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) {
        addPlace(identity, identity.type, status.st_rdev, 0);
    }
    if (S_ISBLK(status.st_mode) && isLoopDevice(status.st_rdev)) {
        // The driver's own word for the first file holds even when its
        // name has moved; the chain behind it is followed by name.
        loop_info64 info{};
        if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
            addPlace(identity, 0, makedev(major(info.lo_device), minor(info.lo_device)),
                     static_cast<ino_t>(info.lo_inode));
        }
        addLoopChain(identity, status.st_rdev, 1);
    }
    return identity;
}

static bool isNullDevice(const FileIdentity& file)
{
    return S_ISCHR(file.type) && file.rdev == makedev(1, 3);
}

static bool sharePlace(const FileIdentity& a, const FileIdentity& b)
{
    for (int i = 0; i < a.placeCount; ++i) {
        for (int j = 0; j < b.placeCount; ++j) {
            if (samePlace(a.places[i], b.places[j])) {
                return true;
            }
        }
    }
    return false;
}

bool sameStorage(const FileIdentity& a, const FileIdentity& b)
{
    return !isNullDevice(a) && !isNullDevice(b) && sharePlace(a, b);
}

// A device number as sysfs gives it: "MAJOR:MINOR".
static bool parseDevice(const char* text, dev_t& device)
{
    char* end = nullptr;
    const auto deviceMajor = static_cast<unsigned int>(std::strtoul(text, &end, 10));
    if (end == text || *end != ':') {
        return false;
    }
    const char* minorText = end + 1;
    const auto deviceMinor = static_cast<unsigned int>(std::strtoul(minorText, &end, 10));
    if (end == minorText || *end != '\0') {
        return false;
    }
    device = makedev(deviceMajor, deviceMinor);
    return true;
}

// The storage under a file system on the block device fileSystem: the
// device, its disk when it is a partition, and what a loop device rests
// on, down to the file systems of the files behind it.
static void addFileSystemHolders(FileIdentity& holders, dev_t fileSystem, int depth)
{
    // Anonymous devices (tmpfs, overlayfs, proc) have no storage of their
    // own to write to.
    if (major(fileSystem) == 0 || depth > kMaxLoopDepth) {
        return;
    }
    addPlace(holders, S_IFBLK, fileSystem, 0);
    // A partition's disk is the folder above it.
    char text[32];
    dev_t disk = 0;
    if (readDeviceLine(fileSystem, "partition", text, sizeof text) &&
        readDeviceLine(fileSystem, "../dev", text, sizeof text) && parseDevice(text, disk)) {
        addPlace(holders, S_IFBLK, disk, 0);
    }
    if (isLoopDevice(fileSystem)) {
        const int first = holders.placeCount;
        addLoopChain(holders, fileSystem, 1);
        for (int i = first, last = holders.placeCount; i < last; ++i) {
            if (holders.places[i].kind == 0) {
                addFileSystemHolders(holders, holders.places[i].dev, depth + 1);
            }
        }
    }
}

bool holdsFileSystemOf(const FileIdentity& output, const FileIdentity& source)
{
    // Only a device, or a file behind a loop device, can hold a file
    // system; the common case asks the kernel nothing more.
    bool onLoop = false;
    for (int i = 0; i < source.placeCount; ++i) {
        onLoop = onLoop || (source.places[i].kind == 0 && isLoopDevice(source.places[i].dev));
    }
    if (isNullDevice(output) || !(S_ISBLK(output.type) || (S_ISREG(output.type) && onLoop))) {
        return false;
    }
    FileIdentity holders{};
    for (int i = 0; i < source.placeCount; ++i) {
        if (source.places[i].kind == 0) {
            addFileSystemHolders(holders, source.places[i].dev, 1);
        }
    }
    return sharePlace(output, holders);
}

bool loopBackingFile(const FileIdentity& source, char* path, int size, StoragePlace& file)
{
    if (!S_ISBLK(source.type)) {
        return false;
    }
    dev_t device = source.rdev;
    for (int depth = 1; depth <= kMaxLoopDepth && isLoopDevice(device); ++depth) {
        struct stat status {};
        if (!readDeviceLine(device, "loop/backing_file", path, size) || stat(path, &status) != 0) {
            return false;
        }
        if (S_ISREG(status.st_mode)) {
            file = StoragePlace{0, status.st_dev, status.st_ino};
            return true;
        }
        device = status.st_rdev;
    }
    return false;
}
