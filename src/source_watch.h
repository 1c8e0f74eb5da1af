// SPDX-License-Identifier: MIT
// Seeing a write to the source during the build: an inotify watch on the
// source, and on the file at the end of a loop source's chain, and a last
// look at their sizes and times once the output is closed.
#pragma once

#include <sys/stat.h>

#include "storage_ranges.h"

struct SourceWatch {
    int watchFd;  // -1 when there is no watch
    // For a loop device, the file at the end of its chain, looked at and
    // watched too; -1 when it cannot be had. backingWatch is its watch, or
    // -1.
    int backingFd;
    struct stat backingStatus;
    int backingWatch;
};

// Watches the source open on fd, whose fstat gave status, for writes,
// where its times could hide one. Made before anything is read: a write
// before it is one that both passes see.
void watchSource(SourceWatch& watch, int fd, const char* name, const struct stat& status);

// For a loop device source, watches and keeps the file its bytes live in.
void watchLoopBackingFile(SourceWatch& watch, const FileIdentity& identity);

// For a block device source, watches the nodes of the devices whose bytes
// meet it: the disk it is a range of, and that disk's partitions, or its
// own partitions. A write through one of them moves no time of the
// source's node.
void watchDeviceNeighbours(SourceWatch& watch, const FileIdentity& identity);

// Stops looking at that file: an output elsewhere in it changes it where
// the source does not. The watch's own event of its removal is no write.
void forgetLoopBackingFile(SourceWatch& watch);

enum class SourceLook {
    unchanged,
    changed,
    unreadable,  // errno says why
};

// The last look at the source, made once the output is closed: a change
// to bytes that both passes had already read shows only in its size and
// times, or to the watch.
SourceLook lookAtSource(const SourceWatch& watch, int fd, const struct stat& status);
