// SPDX-License-Identifier: MIT
#include "output_open.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_claim.h"
#include "image_build.h"

[[noreturn]] static void failCreate(const char* dstFileName)
{
    reportFailure(stdout, "Cannot create output file: %s  [error: %s]\n", dstFileName, std::strerror(errno));
}

[[noreturn]] static void failBusy(const char* dstFileName)
{
    errno = EBUSY;
    failCreate(dstFileName);
}

// The output open on fd must not be the source, storage the source rests
// on, or where the report goes.
static void refuseTheSource(const char* dstFileName, const FileIdentity& output, const struct stat& status,
                            const FileIdentity& source, int sourceFd)
{
    const Overlap overlap = compareStorage(source, output);
    const Overlap holds = overlap == Overlap::same ? overlap : holdsFileSystemOf(output, source, sourceFd);
    if (overlap == Overlap::same || holds == Overlap::same) {
        reportFailure(stdout, "Output file is the source file: %s\n", dstFileName);
    }
    if (overlap == Overlap::possible || holds == Overlap::possible) {
        reportFailure(stdout, "Output file may be the source file: %s\n", dstFileName);
    }
    // The report is buffered and would be written into the image too. A
    // terminal or /dev/null can take both.
    struct stat outStat {};
    if (!S_ISCHR(status.st_mode) && fstat(STDOUT_FILENO, &outStat) == 0) {
        FileIdentity standardOutput{};
        identifyFile(STDOUT_FILENO, outStat, standardOutput);
        if (compareStorage(standardOutput, output) == Overlap::same) {
            reportFailure(stdout, "Output file is the standard output: %s\n", dstFileName);
        }
    }
}

// A block device is decided on a read-only descriptor, so that one refused
// is never opened for writing (whose close would have udev probe it again).
// It is in use while the kernel refuses to give it to this process alone
// (mounted, holding a mounted partition, part of a device-mapper, RAID or
// btrfs set), or while a loop device in use rests on it. Only then is it
// opened for writing, exclusively, so that nothing can mount it meanwhile,
// and for reading, so that the image can be read back from it.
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
    if (loopInUseOver(output)) {
        failBusy(dstFileName);
    }
    const int exclusive = openExclusively(fd, dstFileName, O_RDWR, status);
    if (exclusive == -1) {
        failCreate(dstFileName);
    }
    close(fd);
    return exclusive;
}

int openOutput(const char* dstFileName, const FileIdentity& source, int sourceFd, FileIdentity& output,
               bool& isDevice)
{
    const bool nothingThere = namesNothingInDev(dstFileName);
    struct stat named {};
    isDevice = stat(dstFileName, &named) == 0 && S_ISBLK(named.st_mode);
    if (isDevice) {
        return openDevice(dstFileName, source, sourceFd, output);
    }
    // Anything else is opened as it is written, without O_TRUNC, so that it
    // can be compared with the source before anything in it is destroyed.
    const int fd = open(dstFileName, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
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
        if (heldElsewhere(fd, output)) {
            failBusy(dstFileName);
        }
        if (ftruncate(fd, 0) == -1) {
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
