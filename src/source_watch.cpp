// SPDX-License-Identifier: MIT
#include "source_watch.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "checked_open.h"
#include "disk_partitions.h"
#include "file_system_holders.h"
#include "loop_driver.h"
#include "mount_table.h"

// Watches the file open on fd for writes: through /proc, which names the
// open file itself, or, without /proc, by its name once that name is seen
// to be the same file still. The kernel reports a write(2) to the file
// through any descriptor of any process, even one that leaves its size and
// times as they were; not a store through a shared mapping, an
// asynchronous (io_submit) write, or a write through a loop device bound
// to it. The watch, or -1 when none could be made.
static int addWatch(int watchFd, int fd, const char* name)
{
    char path[kOpenFilePathSize];
    openFilePath(fd, path);
    const int watch = inotify_add_watch(watchFd, path, IN_MODIFY);
    if (watch != -1) {
        return watch;
    }
    const int named = inotify_add_watch(watchFd, name, IN_MODIFY);
    if (named == -1 || nameLeadsTo(name, fd)) {
        return named;
    }
    inotify_rm_watch(watchFd, named);
    return -1;
}

// How far apart the times that the file system can keep lie, in
// nanoseconds: a write within one such step of another can get the same
// times. FAT keeps two seconds, exFAT 10 ms. Anything else shows its own
// step in its times: none finer than a second at all, or nanoseconds that
// are all multiples of some power of ten, the largest of which is taken.
// A step taken too long only makes a watch more likely.
static int64_t timeStep(uint32_t fileSystem, const struct stat& status)
{
    constexpr uint32_t kExfatMagic = 0x2011BAB0;
    constexpr int64_t kSecond = 1000000000;
    if (fileSystem == MSDOS_SUPER_MAGIC || (status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0)) {
        return 2 * kSecond;
    }
    int64_t step = 1;
    while (step < kSecond / 10 && status.st_ctim.tv_nsec % (step * 10) == 0 &&
           status.st_mtim.tv_nsec % (step * 10) == 0) {
        step *= 10;
    }
    constexpr int64_t kExfatStep = 10000000;
    return fileSystem == kExfatMagic && step < kExfatStep ? kExfatStep : step;
}

// Whether a write from now on could leave the source's times as they are:
// while its change time is within the current step of its file system's
// clock, a write gets the same time. The clock is the kernel's coarse one,
// which moves a tick at a time, and the times are cut down to the file
// system's step, whichever is the longer. Later, every write moves the
// change time, which the last look compares; this assumes a clock that is
// not set back during the run.
static bool timesMayHideAWrite(const struct stat& status, int64_t step)
{
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return true;
    }
    constexpr int64_t kSecond = 1000000000;
    if (step >= kSecond) {
        now.tv_sec -= static_cast<time_t>(now.tv_sec % (step / kSecond));
        now.tv_nsec = 0;
    } else {
        now.tv_nsec -= static_cast<decltype(now.tv_nsec)>(now.tv_nsec % step);
    }
    const struct timespec& changed = status.st_ctim;
    return changed.tv_sec > now.tv_sec || (changed.tv_sec == now.tv_sec && changed.tv_nsec >= now.tv_nsec);
}

// Whether the file's times are kept by a daemon or a server rather than by
// this kernel: FUSE (a daemon may never move them) and network file
// systems. Their times say nothing about a write.
static bool timesKeptElsewhere(uint32_t fileSystem)
{
    constexpr uint32_t kSmbMagic = 0x517B;
    constexpr uint32_t kCifsMagic = 0xFF534D42;
    constexpr uint32_t kSmb2Magic = 0xFE534D42;
    constexpr uint32_t kAfsMagic = 0x5346414F;
    switch (fileSystem) {
    case 0:
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case kSmbMagic:
    case kCifsMagic:
    case kSmb2Magic:
    case kAfsMagic:
        return true;
    default:
        return false;
    }
}

// Whether this kernel is Linux 6.13 or later, which gives tmpfs, btrfs,
// XFS and ext4 multigrain times.
static bool kernelHasMultigrainTimes()
{
    struct utsname system {};
    if (uname(&system) != 0) {
        return false;
    }
    char* rest = nullptr;
    const long major = std::strtol(system.release, &rest, 10);
    const long minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    return major > 6 || (major == 6 && minor >= 13);
}

// Whether the file's times are multigrain: once a stat has seen a file's
// change time, as the tool's own did at the opening, the next change
// takes a fine-grained time that no stat has shown, however recent the
// last one. ext4's driver also serves ext2 and ext3 mounts, under the
// same magic number, and those keep coarse times; the type the file is
// mounted as tells them apart. Times kept in whole seconds (ext4 with
// 128-byte inodes) are cut back to the second, multigrain or not.
static bool keepsMultigrainTimes(int fd, const struct stat& status, uint32_t fileSystem)
{
    if ((status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0) || !kernelHasMultigrainTimes()) {
        return false;
    }
    switch (fileSystem) {
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
        return true;
    case EXT4_SUPER_MAGIC: {
        char type[16];
        return mountedType(fd, type, sizeof type) && std::strcmp(type, "ext4") == 0;
    }
    default:
        return false;
    }
}

// Whether every write from now on moves the times that the last look
// compares: once the change time lies before the current step, and on
// multigrain times however recent it is. A write moves the times before it
// writes, so a write already under way has moved them already; times that
// show a later write do not show it end.
static bool timesShowEveryLaterWrite(int fd, const struct stat& status, uint32_t fileSystem)
{
    if (timesKeptElsewhere(fileSystem)) {
        return false;
    }
    return !timesMayHideAWrite(status, timeStep(fileSystem, status)) ||
           keepsMultigrainTimes(fd, status, fileSystem);
}

// Whether no one has the file open for writing: the kernel grants a read
// lease only then, and refuses it to a file of another user without
// CAP_LEASE and on file systems without leases.
static bool noOneIsWriting(int fd)
{
    return leaseGranted(fd, F_RDLCK);
}

static int startWatch(int fd, const char* name)
{
    const int watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watchFd == -1) {
        return -1;
    }
    if (addWatch(watchFd, fd, name) == -1) {
        close(watchFd);
        return -1;
    }
    return watchFd;
}

void watchSource(SourceWatch& watch, int fd, const char* name, const struct stat& status)
{
    // A regular file goes unwatched only when its times will show every
    // later write and no one is writing it now. A character device such as
    // /dev/null is written to by anyone at any time, and is not watched; a
    // disk's node keeps its times when the disk is written through another
    // node or by a file system on it. Without inotify, or past its limits,
    // the other checks still apply.
    watch.watchFd = -1;
    watch.backingFd = -1;
    watch.backingWatch = -1;
    bool needed = S_ISBLK(status.st_mode);
    if (S_ISREG(status.st_mode)) {
        const uint32_t magic = fileSystemMagic(fd);
        needed = !timesShowEveryLaterWrite(fd, status, magic) || !noOneIsWriting(fd);
        // An overlay file is written through its layer's own name too,
        // which neither its lease nor its watch sees: the layer's file is
        // judged, and watched, as well.
        char layerName[4096];
        const int layerFd = magic == OVERLAYFS_SUPER_MAGIC
                                ? openOverlayLayerFile(fd, status, layerName, sizeof layerName)
                                : -1;
        if (layerFd != -1 && fstat(layerFd, &watch.backingStatus) == 0) {
            watch.backingFd = layerFd;
            needed = needed ||
                     !timesShowEveryLaterWrite(layerFd, watch.backingStatus, fileSystemMagic(layerFd)) ||
                     !noOneIsWriting(layerFd);
        }
        if (needed && watch.backingFd != -1) {
            watch.watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (watch.watchFd != -1) {
                watch.backingWatch = addWatch(watch.watchFd, layerFd, layerName);
            }
        }
    }
    if (needed && watch.watchFd == -1) {
        watch.watchFd = startWatch(fd, name);
    } else if (needed) {
        addWatch(watch.watchFd, fd, name);
    }
}

void watchLoopBackingFile(SourceWatch& watch, const FileIdentity& identity)
{
    char name[kMaxBackingName];
    const int fd = openLoopBackingFile(identity, name, sizeof name);
    if (fd == -1 || fstat(fd, &watch.backingStatus) == -1) {
        if (fd != -1) {
            close(fd);
        }
        return;
    }
    watch.backingFd = fd;
    if (watch.watchFd == -1) {
        watch.watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    }
    if (watch.watchFd != -1) {
        watch.backingWatch = addWatch(watch.watchFd, fd, name);
    }
}

static void watchNode(int watchFd, dev_t device)
{
    char path[kLoopNodePathSize];
    const int fd = openDeviceNode(device, path);
    if (fd != -1) {
        addWatch(watchFd, fd, path);
        close(fd);
    }
}

void watchDeviceNeighbours(SourceWatch& watch, const FileIdentity& identity)
{
    if (watch.watchFd == -1 || !S_ISBLK(identity.type)) {
        return;
    }
    for (int i = 0; i < identity.rangeCount; ++i) {
        const StorageRange& range = identity.ranges[i];
        if (range.place.kind != S_IFBLK) {
            continue;
        }
        if (range.place.dev != identity.rdev) {
            watchNode(watch.watchFd, range.place.dev);
        }
        dev_t partitions[kMaxDiskPartitions];
        const int count = findDiskPartitions(range.place.dev, partitions, kMaxDiskPartitions);
        for (int p = 0; p < count; ++p) {
            if (partitions[p] != identity.rdev && partitionMeets(partitions[p], range.start, range.end)) {
                watchNode(watch.watchFd, partitions[p]);
            }
        }
    }
}

void forgetLoopBackingFile(SourceWatch& watch)
{
    if (watch.backingWatch != -1) {
        inotify_rm_watch(watch.watchFd, watch.backingWatch);
        watch.backingWatch = -1;
    }
    if (watch.backingFd != -1) {
        close(watch.backingFd);
        watch.backingFd = -1;
        watch.backingWatch = -1;
    }
}

static bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file's last look: its size and times as they were.
static SourceLook lookAtSizeAndTimes(int fd, const struct stat& then)
{
    struct stat now {};
    if (fstat(fd, &now) == -1) {
        return SourceLook::unreadable;
    }
    if (now.st_size != then.st_size || !sameTime(now.st_mtim, then.st_mtim) ||
        !sameTime(now.st_ctim, then.st_ctim)) {
        return SourceLook::changed;
    }
    return SourceLook::unchanged;
}

// What the watch saw. Only a write is a change: a watch taken off again
// (one made by a name that turned out to be another file's) leaves an
// event of its own. A lost event may have been a write. A watch that
// cannot be read has seen nothing that could be trusted.
static SourceLook lookAtWatch(int watchFd)
{
    if (watchFd == -1) {
        return SourceLook::unchanged;
    }
    alignas(struct inotify_event) char events[4 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t n = read(watchFd, events, sizeof events);
        if (n == -1 && errno == EAGAIN) {
            return SourceLook::unchanged;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return SourceLook::unreadable;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event event {};
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & (IN_MODIFY | IN_Q_OVERFLOW)) != 0) {
                return SourceLook::changed;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

SourceLook lookAtSource(const SourceWatch& watch, int fd, const struct stat& status)
{
    SourceLook look = lookAtSizeAndTimes(fd, status);
    if (look == SourceLook::unchanged && watch.backingFd != -1) {
        look = lookAtSizeAndTimes(watch.backingFd, watch.backingStatus);
    }
    if (look == SourceLook::unchanged) {
        look = lookAtWatch(watch.watchFd);
    }
    return look;
}
