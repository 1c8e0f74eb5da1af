// SPDX-License-Identifier: MIT
// The mounts of this process's namespace, as /proc/self/mountinfo lists
// them, read through a buffer of the caller's, with no allocation.
#pragma once

#include <sys/types.h>

struct MountTable {
    int fd;
    int start;  // the first byte not yet taken
    int end;    // one past the last byte read
    char text[16384];
};

struct MountEntry {
    unsigned long id;  // the mount's ID, as statx gives it
    char* device;      // "MAJOR:MINOR" of the file system
    char* root;        // the folder of the file system mounted, escaped
    char* point;       // where it is mounted, escaped
    char* type;        // the file system type, "ext4" or "overlay"
    char* source;      // what it was mounted from, as mount(2) was given it
    char* options;     // the super block's options
};

// False without /proc.
bool openMountTable(MountTable& table);
void closeMountTable(MountTable& table);

// The next mount, its fields pointing into the table until the next call;
// false at the end. A line longer than the table's text is passed over.
bool nextMount(MountTable& table, MountEntry& entry);

// Opens the table at the first mount of type type that is numbered mountId
// or, where mountId is 0, whose file system is numbered device; entry's
// fields point into the table, which the caller closes. False, with the
// table closed, when there is none, or no /proc.
bool findMount(MountTable& table, unsigned long mountId, dev_t device, const char* type, MountEntry& entry);

// The ID of the mount that the file open on fd was reached through, as
// mountinfo numbers it. False where statx does not give it.
bool mountIdOf(int fd, unsigned long& id);

// The type of the file system that the file open on fd is mounted as, in
// type: the name the kernel registered it under, which tells apart file
// systems that share one driver and magic number. Asked of the mount
// itself where the kernel can say (statmount(2), Linux 6.8), so that it
// costs the same however many mounts there are; else found in the table.
// False when it cannot be had.
bool mountedType(int fd, char* type, int size);

// Each way on its own. The kernel's is unanswered where it has no
// statmount, or refuses it.
enum class MountLook { found, absent, unanswered };
MountLook mountedTypeFromKernel(int fd, char* type, int size);
bool mountedTypeFromTable(int fd, char* type, int size);
