// SPDX-License-Identifier: MIT
// Storage in use, as the kernel tells it: a block device taken for this
// process alone (O_EXCL), which fails while it is mounted or held, the
// device itself or one below it; a loop device in use that rests on a
// device's bytes, which the loop driver claims nowhere; and a regular file
// that another program or the kernel holds open, as a write lease tells.
#pragma once

#include <sys/stat.h>

#include "storage_ranges.h"

// Opens the block device open on fd (found at name, with status) once
// more, with flags and O_EXCL. -1, with errno, when the kernel refuses:
// EBUSY while the device is in use.
int openExclusively(int fd, const char* name, int flags, const struct stat& status);

// Whether a loop device that is in use (mounted, swapped on, or held
// itself) rests on bytes of device, at any depth.
bool loopInUseOver(const FileIdentity& device);

// Whether a block device below device, where their bytes meet, is held by
// another: a mounted partition of the disk under an idle loop device, a
// device that another program opened for itself. A disk's partitions that
// do not meet those bytes do not count.
bool inUseBelow(const FileIdentity& device);

// Whether another program or the kernel holds the regular file open on fd
// (whose identity is file), this process holding it by fd alone: a loop
// device bound to it, a swap, a FUSE daemon's image, another writer.
bool heldElsewhere(int fd, const FileIdentity& file);
