// SPDX-License-Identifier: MIT
#include "loop_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "checked_open.h"
#include "sysfs_attributes.h"

// Goes from a loop device's number to its node, its binding and its backing file, through the
// driver's ioctl and sysfs. openBackingFile needs the binding that readLoopBinding filled in from
// an open node. A scan of /sys/block runs apart from these: once startLoopScan succeeds, each true
// nextBoundLoop leaves one device in the scan, which scannedLoopDevice turns into a number, and
// endLoopScan closes the folder.
bool isLoopDevice(dev_t device)
{
    return major(device) == LOOP_MAJOR;
}

int openDeviceNode(dev_t device)
{
    char path[kLoopNodePathSize];
    return openDeviceNode(device, path);
}

// Tries up to three names, stopping at the first that opens; path keeps the last one tried, even
// when the result is -1.
int openDeviceNode(dev_t device, char (&path)[kLoopNodePathSize])
{
    std::snprintf(path, sizeof path, "/dev/block/%u:%u", major(device), minor(device));
    int fd = openBlockDevice(path, device);
    char uevent[512];
    if (fd == -1 && readDeviceText(device, "uevent", uevent, sizeof uevent)) {
        const char* name = std::strstr(uevent, "DEVNAME=");
        if (name != nullptr) {
            name += std::strlen("DEVNAME=");
            // The value ends at its newline, so "DEVNAME=loop3" gives /dev/loop3.
            std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(std::strcspn(name, "\n")), name);
            fd = openBlockDevice(path, device);
        }
    }
    if (fd == -1) {
        std::snprintf(path, sizeof path, "/dev/loop%u", minor(device));
        fd = openBlockDevice(path, device);
    }
    return fd;
}

// The loop driver encodes device numbers as the kernel's new_encode_dev,
// which the C library's major and minor read.
static dev_t driverDevice(__u64 encoded)
{
    // Minor bits above the low eight sit over the major: 0x100700 is major 7, minor 256.
    return makedev(major(encoded), minor(encoded));
}

bool readLoopBinding(int fd, LoopBinding& binding)
{
    loop_info64 info{};
    binding = LoopBinding{};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        // ENXIO is the driver's answer for a device with nothing bound: the read succeeded, and
        // bound stays false. Any other error is a failed read.
        return errno == ENXIO;
    }
    binding.bound = true;
    binding.fileSystem = driverDevice(info.lo_device);
    binding.inode = static_cast<ino_t>(info.lo_inode);
    binding.backingDevice = info.lo_rdevice != 0 ? driverDevice(info.lo_rdevice) : 0;
    binding.offset = info.lo_offset;
    binding.sizeLimit = info.lo_sizelimit;
    return true;
}

int openBackingFile(dev_t loop, const LoopBinding& binding, char* name, int size)
{
    if (!readDeviceText(loop, "loop/backing_file", name, size)) {
        return -1;
    }
    // Only the type, file system and inode are filled in, as the name alone could by now lead to
    // another file.
    struct stat expected {};
    expected.st_mode = S_IFREG;
    expected.st_dev = binding.fileSystem;
    expected.st_ino = binding.inode;
    return openRegularFile(name, &expected);
}

bool startLoopScan(LoopScan& scan)
{
    scan.folder = opendir("/sys/block");
    return scan.folder != nullptr;
}

bool nextBoundLoop(LoopScan& scan)
{
    for (const dirent* entry = readdir(scan.folder); entry != nullptr; entry = readdir(scan.folder)) {
        // The length check keeps the strcpy below within scan.entry, its final zero included.
        if (std::strncmp(entry->d_name, "loop", 4) != 0 || std::strlen(entry->d_name) >= sizeof scan.entry) {
            continue;
        }
        std::strcpy(scan.entry, entry->d_name);
        // Only a bound device has a loop folder, and a backing file to name.
        char path[300];
        std::snprintf(path, sizeof path, "/sys/block/%s/loop/backing_file", scan.entry);
        scan.named = readSysfsText(path, scan.backingName, sizeof scan.backingName);
        if (scan.named) {
            return true;
        }
        // A bound device whose backing name cannot be read is still reported, with named false.
        std::snprintf(path, sizeof path, "/sys/block/%s/loop/offset", scan.entry);
        if (access(path, F_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool scannedLoopDevice(const LoopScan& scan, dev_t& device)
{
    char path[300];
    char text[32];
    std::snprintf(path, sizeof path, "/sys/block/%s/dev", scan.entry);
    return readSysfsText(path, text, sizeof text) && parseDevice(text, device) && isLoopDevice(device);
}

void endLoopScan(LoopScan& scan)
{
    closedir(scan.folder);
}
