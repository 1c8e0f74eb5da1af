// SPDX-License-Identifier: MIT
#include "output_open.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "checked_open.h"
#include "device_claim.h"
#include "failure_lines.h"

[[noreturn]] static void failCreate(const char* dstFileName)
{
    failCreateOutput(dstFileName, errno);
}

[[noreturn]] static void failBusy(const char* dstFileName)
{
    failCreateOutput(dstFileName, EBUSY);
}

// Whether a file system numbered as status says could rest on the
// source, or the source on it: a regular source's own file system cannot.
static bool mayRestOnSource(const struct stat& status, const FileIdentity& source)
{
    return !(S_ISREG(source.type) && status.st_dev == source.dev);
}

// The output open on fd must not be the source, storage the source rests
// on, or where the report goes.
static void refuseTheSource(const char* dstFileName, const FileIdentity& output, const struct stat& status,
                            const FileIdentity& source, int sourceFd)
{
    // A file in the source's own file system cannot be storage under it.
    const bool beside = S_ISREG(status.st_mode) && !mayRestOnSource(status, source);
    const Overlap overlap = compareStorage(source, output);
    const Overlap holds =
        overlap == Overlap::same || beside ? overlap : liesUnderFileSystemOf(output, source, sourceFd);
    if (overlap == Overlap::same || holds == Overlap::same) {
        failOutputIsSource(dstFileName);
    }
    if (overlap == Overlap::possible || holds == Overlap::possible) {
        failOutputMayBeSource(dstFileName);
    }
    // The report is buffered and would be written into the image too. A
    // terminal or /dev/null can take both.
    struct stat outStat {};
    if (!S_ISCHR(status.st_mode) && fstat(STDOUT_FILENO, &outStat) == 0) {
        FileIdentity standardOutput{};
        identifyFile(STDOUT_FILENO, outStat, standardOutput);
        if (compareStorage(standardOutput, output) == Overlap::same) {
            failOutputIsStandardOutput(dstFileName);
        }
    }
}

// A file written in a file system that rests on the source writes into the
// source: a disk image's own file system, mounted from it. The file
// system's storage is followed down from the folder or file, open on fd
// (-1 where the file system has a device of its own), whose stat is
// status. Storage that cannot be followed (an overlay's layers seen only
// elsewhere) is taken to be apart from a regular source, which lies under
// a file system only where a loop device or a mount holds it as its file.
static void refuseAFileSystemOverTheSource(const char* dstFileName, int fd, const struct stat& status,
                                           const FileIdentity& source)
{
    if (!mayRestOnSource(status, source)) {
        return;
    }
    FileIdentity where{};
    identifyFile(fd, status, where);
    const Overlap overlap = liesUnderFileSystemOf(source, where, fd);
    if (overlap == Overlap::same) {
        failOutputIsSource(dstFileName);
    }
    if (overlap == Overlap::possible && S_ISBLK(source.type)) {
        failOutputMayBeSource(dstFileName);
    }
}

// The folder a new output is made in, as its name gives it.
static void folderOf(const char* name, char (&folder)[PATH_MAX])
{
    const char* last = std::strrchr(name, '/');
    if (last == nullptr) {
        std::snprintf(folder, sizeof folder, ".");
        return;
    }
    const int length = last == name ? 1 : static_cast<int>(last - name);
    std::snprintf(folder, sizeof folder, "%.*s", length, name);
}

// A block device is decided on a read-only descriptor, so that one refused
// is never opened for writing (whose close would have udev probe it again).
// It is in use while the kernel will not give it, or a device below it
// where their bytes meet, to this process alone, or while a loop device in
// use rests on it. Only then is it opened for writing, exclusively, which
// keeps out mounts of it and of its partitions (not of a loop device over
// it: the run asks again at the end), and for reading, for the read-back.
static int openDevice(const char* dstFileName, const FileIdentity& source, int sourceFd, FileIdentity& output)
{
    const int fd = open(dstFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd == -1 || fstat(fd, &status) == -1) {
        failCreate(dstFileName);
    }
    if (!S_ISBLK(status.st_mode)) {
        failBusy(dstFileName);
    }
    identifyFile(fd, status, output);
    refuseTheSource(dstFileName, output, status, source, sourceFd);
    const int probe = openExclusively(fd, dstFileName, O_RDONLY | O_NONBLOCK, status);
    if (probe == -1) {
        failCreate(dstFileName);
    }
    close(probe);
    if (loopInUseOver(output) || inUseBelow(output)) {
        failBusy(dstFileName);
    }
    const int exclusive = openExclusively(fd, dstFileName, O_RDWR, status);
    if (exclusive == -1) {
        failCreate(dstFileName);
    }
    close(fd);
    return exclusive;
}

// An existing regular file is decided on a read-only descriptor, and
// opened for writing only once it may be written: an open for writing
// would break another program's read lease, and its close would read as a
// write to whoever watches the file. -1 when the file cannot be read (it
// is then decided as it is written) or is no longer a regular file.
static int openExistingFile(const char* dstFileName, const FileIdentity& source, int sourceFd,
                            FileIdentity& output)
{
    const int probe = open(dstFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (probe == -1 || fstat(probe, &status) == -1 || !S_ISREG(status.st_mode)) {
        if (probe != -1) {
            close(probe);
        }
        return -1;
    }
    identifyFile(probe, status, output);
    refuseTheSource(dstFileName, output, status, source, sourceFd);
    refuseAFileSystemOverTheSource(dstFileName, probe, status, source);
    if (heldElsewhere(probe, output)) {
        failBusy(dstFileName);
    }
    // /proc names the open file itself; without it, the name must still
    // lead to the file decided before it is emptied. The read-only
    // descriptor is left to the exit.
    char path[kOpenFilePathSize];
    openFilePath(probe, path);
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) {
        fd = reopenFile(probe, dstFileName, O_WRONLY | O_NOCTTY, status);
        if (fd != -1 && ftruncate(fd, 0) == -1) {
            failCreate(dstFileName);
        }
    }
    if (fd == -1) {
        failCreate(dstFileName);
    }
    return fd;
}

// A new file is decided before it is made, by the file system of its
// folder; -1 when the name is taken meanwhile.
static int createFile(const char* dstFileName, const FileIdentity& source)
{
    char folder[PATH_MAX];
    folderOf(dstFileName, folder);
    struct stat status {};
    if (stat(folder, &status) == 0 && S_ISDIR(status.st_mode) && mayRestOnSource(status, source)) {
        // Only an anonymous file system (btrfs, overlayfs) needs a file on
        // it to tell what it lies on.
        const int folderFd =
            major(status.st_dev) == 0 ? open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC) : -1;
        refuseAFileSystemOverTheSource(dstFileName, folderFd, status, source);
        if (folderFd != -1) {
            close(folderFd);
        }
    }
    const int fd = open(dstFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd == -1 && errno != EEXIST) {
        failCreate(dstFileName);
    }
    return fd;
}

int openOutput(const char* dstFileName, const FileIdentity& source, int sourceFd, FileIdentity& output,
               bool& isDevice)
{
    const bool nothingThere = namesNothingInDev(dstFileName);
    struct stat named {};
    const bool absent = stat(dstFileName, &named) != 0 && errno == ENOENT;
    isDevice = !absent && S_ISBLK(named.st_mode);
    if (isDevice) {
        return openDevice(dstFileName, source, sourceFd, output);
    }
    int fd = absent ? createFile(dstFileName, source) : -1;
    const bool created = fd != -1;
    if (!created && (absent || S_ISREG(named.st_mode))) {
        fd = openExistingFile(dstFileName, source, sourceFd, output);
        if (fd != -1) {
            return fd;
        }
    }
    // Anything else (a terminal, a pipe, a file that cannot be read, a
    // link to a file yet to be made) is decided on the descriptor it is
    // written through.
    if (!created) {
        fd = open(dstFileName, O_WRONLY | O_NOCTTY | O_CLOEXEC | (absent ? O_CREAT : 0), 0644);
    }
    struct stat status {};
    if (fd == -1 || fstat(fd, &status) == -1) {
        failCreate(dstFileName);
    }
    // A device put in the name's place meanwhile is not written this way.
    if (S_ISBLK(status.st_mode)) {
        failBusy(dstFileName);
    }
    identifyFile(fd, status, output);
    refuseTheSource(dstFileName, output, status, source, sourceFd);
    // Only a regular file is truncated, and only a file takes a lease.
    if (S_ISREG(status.st_mode)) {
        if (!created) {
            refuseAFileSystemOverTheSource(dstFileName, fd, status, source);
        }
        if (heldElsewhere(fd, output)) {
            failBusy(dstFileName);
        }
        // One made here just now holds nothing to cut.
        if (!created && ftruncate(fd, 0) == -1) {
            failCreate(dstFileName);
        }
    }
    if (nothingThere && S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "Warning: no such device, so a regular file was created: %s\n", dstFileName);
    }
    return fd;
}

bool namesNothingInDev(const char* name)
{
    // The folder as written: "/dev/sdz", and the same with doubled slashes.
    const char* last = std::strrchr(name, '/');
    if (last == nullptr || name[0] != '/' || last[1] == '\0') {
        return false;
    }
    const char* at = name;
    while (*at == '/') {
        ++at;
    }
    if (std::strncmp(at, "dev", 3) != 0) {
        return false;
    }
    at += 3;
    while (*at == '/') {
        ++at;
    }
    if (at != last + 1) {
        return false;
    }
    struct stat status {};
    return lstat(name, &status) != 0 && errno == ENOENT;
}
