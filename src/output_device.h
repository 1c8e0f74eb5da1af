// SPDX-License-Identifier: MIT
// The rules for a device as the output, or as the source: a block device
// is taken for this process alone, so that one in use (mounted, holding a
// mounted partition, part of a device-mapper, RAID or btrfs set, or held
// by this run's source) is refused, and its bytes are on the device before
// it is let go. A name in /dev that names nothing is a typo more often than
// a file.
#pragma once

#include <sys/stat.h>

// Opens the block device open on fd (found at name, with status) once
// more, with flags and O_EXCL. -1, with errno, when the kernel refuses:
// EBUSY while the device is in use.
int openExclusively(int fd, const char* name, int flags, const struct stat& status);

// Whether name, before it is opened, names nothing in /dev, as a misspelt
// device does: a path whose folder is /dev. Asks the kernel only then.
bool namesNothingInDev(const char* name);
