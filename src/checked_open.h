// SPDX-License-Identifier: MIT
// Opening a file only when it is the file that was meant. A name from
// sysfs, in /dev or on the command line need not stay what it was: each
// open here is checked against what was expected, after it is made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether two stats are of one file: the same inode, or for a device
// the same device of the same kind.
bool isSameFile(const struct stat& a, const struct stat& b);

// Whether two stats are of one inode: for a device, the same node.
bool isSameInode(const struct stat& a, const struct stat& b);

// Opens path read-only when it is a regular file (the inode of expected,
// when given), never blocking and never taking a terminal. -1 otherwise.
int openRegularFile(const char* path, const struct stat* expected);

// Opens path read-only when it is the block device numbered device. -1
// otherwise.
int openBlockDevice(const char* path, dev_t device);

// Opens the file that is open on fd once more, with flags: through /proc,
// which names the open file itself, or without /proc by name, which must
// still lead to the same file as status. -1, with errno, when refused; a
// name that leads elsewhere is EBUSY.
int reopenFile(int fd, const char* name, int flags, const struct stat& status);

// Whether name leads to the inode open on fd: for a device, the same node.
bool nameLeadsTo(const char* name, int fd);

// "/proc/self/fd/N" for fd, which names the open file itself.
inline constexpr int kOpenFilePathSize = 32;
void openFilePath(int fd, char (&path)[kOpenFilePathSize]);

// Whether the kernel grants a lease of kind (F_RDLCK: no one has the file
// open for writing; F_WRLCK: no one else has it open at all) on the file
// open on fd, which is let go at once. False with errno where it is not
// granted: EAGAIN or EBUSY while it is held so, others where no lease can
// be had.
bool leaseGranted(int fd, int kind);
