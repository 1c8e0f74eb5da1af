// SPDX-License-Identifier: MIT
#include "sysfs_attributes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "checked_open.h"

bool readSysfsText(const char* path, char* text, int size)
{
    // A name in sysfs is the kernel's, but a bind mount can put anything
    // there: only a regular file is read.
    const int fd = openRegularFile(path, nullptr);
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

void devicePath(dev_t device, const char* name, char (&path)[kDevicePathSize])
{
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), name);
}

bool readDeviceText(dev_t device, const char* name, char* text, int size)
{
    char path[kDevicePathSize];
    devicePath(device, name, path);
    return readSysfsText(path, text, size);
}

bool readDeviceNumber(dev_t device, const char* name, uint64_t& number)
{
    char text[32];
    if (!readDeviceText(device, name, text, sizeof text) || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    number = value;
    return true;
}

bool parseDevice(const char* text, dev_t& device)
{
    char* end = nullptr;
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    // 64 bits wide everywhere, so that a number past 32 bits is refused
    // on a 32-bit machine too, rather than read as the largest one.
    const unsigned long long deviceMajor = std::strtoull(text, &end, 10);
    if (*end != ':' || end[1] < '0' || end[1] > '9') {
        return false;
    }
    const char* minorText = end + 1;
    const unsigned long long deviceMinor = std::strtoull(minorText, &end, 10);
    if (*end != '\0' || deviceMajor > 0xFFFFFFFFULL || deviceMinor > 0xFFFFFFFFULL) {
        return false;
    }
    device = makedev(static_cast<unsigned int>(deviceMajor), static_cast<unsigned int>(deviceMinor));
    return true;
}
