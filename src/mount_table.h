// SPDX-License-Identifier: MIT
// The mounts of this process's namespace, as /proc/self/mountinfo lists
// them.
#pragma once

#include <cstdio>

struct MountEntry {
    unsigned long id;  // the mount's ID, as statx gives it
    char* device;      // "MAJOR:MINOR" of the file system
    char* type;        // the file system type, "ext4" or "overlay"
    char* options;     // the super block's options
};

// The table, or nullptr without /proc.
FILE* openMountTable();

// The next mount, its fields pointing into line; false at the end. A
// line longer than line is passed over whole.
bool nextMount(FILE* table, char* line, int size, MountEntry& entry);

// The type of the file system that the file open on fd is mounted as, in
// type: the name the kernel registered it under, which tells apart file
// systems that share one driver and magic number. False when it cannot
// be had.
bool mountedType(int fd, char* type, int size);
