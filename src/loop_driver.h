// SPDX-License-Identifier: MIT
// What the loop driver says of a loop device: the file or device behind
// it, at which offset and for how many bytes. Each device is reached
// through a node checked to be that device, never by a name alone.
#pragma once

#include <cstdint>

#include <dirent.h>
#include <sys/types.h>

// Room for a backing file's name as sysfs shows it: a path, and a mark
// that the file was unlinked.
inline constexpr int kMaxBackingName = 8192;

bool isLoopDevice(dev_t device);

// A node of the block device numbered device, open read-only: udev's
// /dev/block name, the name the kernel gives it in /dev, or, for a loop
// device, the usual /dev/loopN. -1 when none can be had. The path opened
// is left in path.
inline constexpr int kLoopNodePathSize = 128;
int openDeviceNode(dev_t device, char (&path)[kLoopNodePathSize]);
int openDeviceNode(dev_t device);

struct LoopBinding {
    bool bound;
    // The backing file's inode, and its device number when the file is a
    // block device (0 for a regular file).
    dev_t fileSystem;
    ino_t inode;
    dev_t backingDevice;
    uint64_t offset;     // where the loop device's first byte lies in it
    uint64_t sizeLimit;  // 0: to its end
};

// What the driver says of the loop device open on fd. False when it does
// not answer; an unbound device is bound == false.
bool readLoopBinding(int fd, LoopBinding& binding);

// The regular file behind the loop device loop, opened read-only by the
// name that sysfs gives (left in name, of size bytes), and only when it is
// the file the driver named. -1 when that name no longer leads to it.
int openBackingFile(dev_t loop, const LoopBinding& binding, char* name, int size);

// Every loop device that sysfs lists as bound, one at a time, with the
// name sysfs gives its backing file where it can be read; its number is
// read only when asked for:
//   LoopScan scan; if (startLoopScan(scan)) { while (nextBoundLoop(scan)) ...; endLoopScan(scan); }
struct LoopScan {
    DIR* folder;
    char entry[256];  // its name in /sys/block
    bool named;       // backingName holds the backing file's name
    char backingName[kMaxBackingName];
};
bool startLoopScan(LoopScan& scan);
bool nextBoundLoop(LoopScan& scan);
bool scannedLoopDevice(const LoopScan& scan, dev_t& device);
void endLoopScan(LoopScan& scan);
