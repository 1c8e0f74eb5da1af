// SPDX-License-Identifier: MIT
#include "file_identity.h"

#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

FileIdentity identifyFile(int fd, const struct stat& status)
{
    FileIdentity identity{};
    identity.type = status.st_mode & S_IFMT;
    identity.dev = status.st_dev;
    identity.ino = status.st_ino;
    identity.rdev = status.st_rdev;
    // Only the loop driver is asked; an unbound loop device has no file.
    loop_info64 info{};
    if (S_ISBLK(status.st_mode) && major(status.st_rdev) == LOOP_MAJOR &&
        ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        identity.backed = true;
        identity.backingDev = makedev(major(info.lo_device), minor(info.lo_device));
        identity.backingIno = static_cast<ino_t>(info.lo_inode);
    }
    return identity;
}

static bool isNullDevice(const FileIdentity& file)
{
    return S_ISCHR(file.type) && file.rdev == makedev(1, 3);
}

static bool sameInode(dev_t aDev, ino_t aIno, dev_t bDev, ino_t bIno)
{
    return aDev == bDev && aIno == bIno;
}

bool sameStorage(const FileIdentity& a, const FileIdentity& b)
{
    if (isNullDevice(a) || isNullDevice(b)) {
        return false;
    }
    const bool device = S_ISBLK(a.type) || S_ISCHR(a.type);
    if (sameInode(a.dev, a.ino, b.dev, b.ino) || (device && a.type == b.type && a.rdev == b.rdev)) {
        return true;
    }
    // A loop device and its file, or two loop devices on one file.
    return (a.backed && sameInode(a.backingDev, a.backingIno, b.dev, b.ino)) ||
           (b.backed && sameInode(b.backingDev, b.backingIno, a.dev, a.ino)) ||
           (a.backed && b.backed && sameInode(a.backingDev, a.backingIno, b.backingDev, b.backingIno));
}
