// SPDX-License-Identifier: MIT
// What the kernel says of a block device in sysfs: its attributes as text,
// device numbers, and counts.
#pragma once

#include <cstdint>

#include <sys/types.h>

// What the attribute at path holds, with the newline the kernel adds taken
// off. False when there is none, or more than fits in size bytes.
bool readSysfsText(const char* path, char* text, int size);

// The attribute name of the block device numbered device, under
// /sys/dev/block/MAJOR:MINOR.
bool readDeviceText(dev_t device, const char* name, char* text, int size);

// The same, as an unsigned decimal number.
bool readDeviceNumber(dev_t device, const char* name, uint64_t& number);

// A device number as sysfs gives it: "MAJOR:MINOR".
bool parseDevice(const char* text, dev_t& device);

// "/sys/dev/block/MAJOR:MINOR/name" for the block device numbered device.
inline constexpr int kDevicePathSize = 160;
void devicePath(dev_t device, const char* name, char (&path)[kDevicePathSize]);
