// SPDX-License-Identifier: MIT
#include "image_build.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <climits>
#include <ctime>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_block.h"
#include "file_identity.h"
#include "source_hash.h"

static_assert(kChunkSize == kBootBlockSize);

void reportFailure(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::exit(1);
}

// Where the compiler can, the sum is built twice, for AVX2 and for any
// x86-64, and the loader picks the one the processor runs best.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
__attribute__((target_clones("avx2", "default")))
#endif
uint32_t
sumImageWords(const uint8_t* chunk, int32_t length)
{
    // Sixteen words at a time into sums of their own, so that the additions
    // need not wait for each other; a whole chunk takes only this loop.
    constexpr int32_t kStride = 16;
    uint32_t sums[kStride] = {};
    const int32_t words = length / 4;
    int32_t word = 0;
    for (; words - word >= kStride; word += kStride) {
        for (int32_t lane = 0; lane < kStride; ++lane) {
            sums[lane] += loadLe32(chunk + 4 * static_cast<ptrdiff_t>(word + lane));
        }
    }
    uint32_t sum = 0;
    for (const uint32_t laneSum : sums) {
        sum += laneSum;
    }
    for (; word < words; ++word) {
        sum += loadLe32(chunk + 4 * static_cast<ptrdiff_t>(word));
    }
    return sum;
}

void addImageBytes(ImageSum& imageSum, const uint8_t* bytes, int32_t length)
{
    int32_t used = 0;
    while (imageSum.partialBytes > 0 && used < length) {
        imageSum.partialWord |= static_cast<uint32_t>(bytes[used]) << (8 * imageSum.partialBytes);
        ++used;
        if (++imageSum.partialBytes == 4) {
            imageSum.sum += imageSum.partialWord;
            imageSum.partialWord = 0;
            imageSum.partialBytes = 0;
        }
    }
    const int32_t whole = (length - used) & ~3;
    imageSum.sum += sumImageWords(bytes + used, whole);
    used += whole;
    for (; used < length; ++used) {
        imageSum.partialWord |= static_cast<uint32_t>(bytes[used]) << (8 * imageSum.partialBytes);
        ++imageSum.partialBytes;
    }
}

static const char* systemText()
{
    return std::strerror(errno);
}

[[noreturn]] static void failOpenSource(const char* srcFileName)
{
    reportFailure(stdout, "Cannot open source file: %s  [error: %s]\n", srcFileName, systemText());
}

[[noreturn]] static void failCreateOutput(const char* dstFileName)
{
    reportFailure(stdout, "Cannot create output file: %s  [error: %s]\n", dstFileName, systemText());
}

[[noreturn]] static void failRead()
{
    reportFailure(stdout, "Input file read failed[error: %s]\n", systemText());
}

[[noreturn]] static void failWrite()
{
    reportFailure(stdout, "Output file write failed[error: %s]\n", systemText());
}

static void rewindSource(int srcFd)
{
    if (lseek(srcFd, 0, SEEK_SET) == -1) {
        reportFailure(stdout, "Cannot seek source file beginning [error: %s]\n", systemText());
    }
}

// One read of the source, as both passes make it; 0 is the end of the file.
static int32_t readChunk(int srcFd, uint8_t* chunk)
{
    const ssize_t n = read(srcFd, chunk, kChunkSize);
    if (n < 0) {
        failRead();
    }
    return static_cast<int32_t>(n);
}

struct SourceFile {
    int fd;
    int32_t size;
    struct stat status;
    FileIdentity identity;
    int watchFd;  // -1 when there is no watch
    // For a loop device, the file at the end of its chain, watched too;
    // -1 when there is none.
    int backingFd;
    struct stat backingStatus;
};

[[noreturn]] static void failChanged(const char* srcFileName)
{
    reportFailure(stdout, "Source file changed during the build: %s\n", srcFileName);
}

// Watches the file open on fd for writes: through /proc, which names the
// open file itself, or, without /proc, by its name once that name is seen
// to be the same file still. The kernel reports a write(2) to the file
// through any descriptor of any process, even one that leaves its size and
// times as they were; not a store through a shared mapping, an
// asynchronous (io_submit) write, or a write through a loop device bound
// to it. False when no watch could be made.
static bool addWatch(int watchFd, int fd, const char* name)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watchFd, path, IN_MODIFY) != -1) {
        return true;
    }
    const int watch = inotify_add_watch(watchFd, name, IN_MODIFY);
    if (watch == -1) {
        return false;
    }
    struct stat named {};
    struct stat opened {};
    if (stat(name, &named) == 0 && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
        return true;
    }
    inotify_rm_watch(watchFd, watch);
    return false;
}

// Whether a write from now on could leave the source's times as they are:
// while its change time is within the current tick of its file system's
// clock, a write gets the same time. That is a tick of the kernel's coarse
// clock on a file system with sub-second times, a second on one without
// (two on FAT, which is allowed for). Later, every write moves the change
// time, which the last look compares, so no watch is needed; this assumes
// a clock that is not set back during the run.
static bool timesMayHideAWrite(const struct stat& status)
{
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
        return true;
    }
    if (status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0) {
        now.tv_sec -= now.tv_sec % 2;
        now.tv_nsec = 0;
    }
    const struct timespec& changed = status.st_ctim;
    return changed.tv_sec > now.tv_sec || (changed.tv_sec == now.tv_sec && changed.tv_nsec >= now.tv_nsec);
}

// The source's watch, made before anything is read. Without inotify, or
// past its limits, the other checks still apply.
static int watchSource(int srcFd, const char* srcFileName)
{
    const int watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watchFd == -1) {
        return -1;
    }
    if (!addWatch(watchFd, srcFd, srcFileName)) {
        close(watchFd);
        return -1;
    }
    return watchFd;
}

// A loop device's bytes are its file's: that file is watched and looked
// at too, so that a write to it directly is seen.
static void watchLoopBackingFile(SourceFile& source)
{
    source.backingFd = -1;
    char path[4096];
    StoragePlace backing{};
    if (!loopBackingFile(source.identity, path, sizeof path, backing)) {
        return;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    if (fstat(fd, &source.backingStatus) == -1 || source.backingStatus.st_dev != backing.dev ||
        source.backingStatus.st_ino != backing.ino) {
        close(fd);
        return;
    }
    source.backingFd = fd;
    if (source.watchFd == -1) {
        source.watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    }
    if (source.watchFd != -1) {
        addWatch(source.watchFd, fd, path);
    }
}

static SourceFile openSource(const char* srcFileName)
{
    SourceFile source{};
    // Without O_NONBLOCK a named pipe with no writer would block the open
    // forever; with it, the pipe opens and fails at the seek like any pipe.
    // Regular files and disks ignore it.
    source.fd = open(srcFileName, O_RDONLY | O_NONBLOCK);
    if (source.fd == -1) {
        failOpenSource(srcFileName);
    }
    // A directory opens, but its first read fails only after the output has
    // been truncated; refuse it while the output is still untouched.
    if (fstat(source.fd, &source.status) == -1) {
        failOpenSource(srcFileName);
    }
    if (S_ISDIR(source.status.st_mode)) {
        errno = EISDIR;
        failOpenSource(srcFileName);
    }
    // Nothing has been read yet, so a write before the watch is made is
    // one that both passes see. A character device such as /dev/null is
    // written to by anyone at any time, and is not watched; a disk's times
    // do not move when it is written.
    source.watchFd = -1;
    if ((S_ISREG(source.status.st_mode) && timesMayHideAWrite(source.status)) ||
        S_ISBLK(source.status.st_mode)) {
        source.watchFd = watchSource(source.fd, srcFileName);
    }
    source.identity = identifyFile(source.fd, source.status);
    watchLoopBackingFile(source);

    const off_t endOffset = lseek(source.fd, 0, SEEK_END);
    if (endOffset == -1) {
        reportFailure(stdout, "Cannot seek source file end [error: %s]\n", systemText());
    }
    if (endOffset > kMaxSourceSize) {
        errno = EFBIG;
        failOpenSource(srcFileName);
    }
    source.size = static_cast<int32_t>(endOffset);
    rewindSource(source.fd);
    std::printf("Input file size: %d\n", source.size);
    return source;
}

static int createOutput(const char* dstFileName, const SourceFile& source)
{
    // The output is opened without O_TRUNC so that it can be compared with
    // the source before anything in it is destroyed.
    const int dstFd = open(dstFileName, O_WRONLY | O_CREAT, 0644);
    if (dstFd == -1) {
        failCreateOutput(dstFileName);
    }
    struct stat dstStat {};
    if (fstat(dstFd, &dstStat) == -1) {
        failCreateOutput(dstFileName);
    }
    const FileIdentity output = identifyFile(dstFd, dstStat);
    if (sameStorage(source.identity, output) || holdsFileSystemOf(output, source.identity)) {
        reportFailure(stdout, "Output file is the source file: %s\n", dstFileName);
    }
    // The report is buffered and would be written into the image too. A
    // terminal or /dev/null can take both.
    struct stat outStat {};
    if (!S_ISCHR(dstStat.st_mode) && fstat(STDOUT_FILENO, &outStat) == 0 &&
        sameStorage(identifyFile(STDOUT_FILENO, outStat), output)) {
        reportFailure(stdout, "Output file is the standard output: %s\n", dstFileName);
    }
    // Devices such as /dev/null cannot be truncated, and O_TRUNC ignores them.
    if (S_ISREG(dstStat.st_mode) && ftruncate(dstFd, 0) == -1) {
        failCreateOutput(dstFileName);
    }
    return dstFd;
}

struct ScanResult {
    int32_t bytesScanned;
    uint32_t imageChecksum;
    uint64_t sourceHash;
};

static ScanResult scanSource(const SourceFile& source, uint8_t* chunk)
{
    ScanResult scan{0, 0, 0};
    SourceHash hash{};
    startSourceHash(hash);
    while (scan.bytesScanned < source.size) {
        const int32_t n = readChunk(source.fd, chunk);
        if (n == 0) {
            break;
        }
        scan.imageChecksum += sumImageWords(chunk, n);
        addSourceBytes(hash, chunk, n);
        scan.bytesScanned += n;
    }
    scan.sourceHash = finishSourceHash(hash);
    rewindSource(source.fd);
    std::printf("Source file checksum: 0x%08x\n", scan.imageChecksum);
    return scan;
}

static void writeBootBlock(int dstFd, const ScanResult& scan)
{
    const uint32_t headerChecksum = sealBootBlock(scan.bytesScanned, scan.imageChecksum);
    std::printf("Bootblock checksum: 0x%08x\n", headerChecksum);

    const ssize_t blockWritten = write(dstFd, bootBlockBytes(), kBootBlockSize);
    if (blockWritten < 0) {
        failWrite();
    }
    if (blockWritten != kBootBlockSize) {
        reportFailure(stdout, "#1.ERROR: Written %dbytes instead of %dbytes.\n",
                      static_cast<int>(blockWritten), kBootBlockSize);
    }
}

static bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file's last look: its size and times as they were.
static void checkSizeAndTimes(const char* srcFileName, int fd, const struct stat& then)
{
    struct stat now {};
    if (fstat(fd, &now) == -1) {
        failRead();
    }
    if (now.st_size != then.st_size || !sameTime(now.st_mtim, then.st_mtim) ||
        !sameTime(now.st_ctim, then.st_ctim)) {
        failChanged(srcFileName);
    }
}

// Whether the watch saw a write. A watch that cannot be read has seen
// nothing that could be trusted, and fails the run.
static bool watchSawWrite(int watchFd)
{
    if (watchFd == -1) {
        return false;
    }
    alignas(struct inotify_event) char events[sizeof(struct inotify_event) + NAME_MAX + 1];
    const ssize_t n = read(watchFd, events, sizeof events);
    if (n > 0) {
        return true;
    }
    if (n == -1 && errno == EAGAIN) {
        return false;
    }
    if (n == 0) {
        errno = EIO;
    }
    failRead();
}

// The last look at the source, made once the output is closed: a change
// to bytes that both passes had already read shows only in its size and
// times, or to the watch.
static void checkSourceUnchanged(const char* srcFileName, const SourceFile& source)
{
    checkSizeAndTimes(srcFileName, source.fd, source.status);
    if (source.backingFd != -1) {
        checkSizeAndTimes(srcFileName, source.backingFd, source.backingStatus);
    }
    if (watchSawWrite(source.watchFd)) {
        failChanged(srcFileName);
    }
}

// The copy is summed the way a loader will sum the image and hashed as the
// first pass hashed it, so that a source that changed between the passes
// cannot pass for a good image.
static int32_t copySource(const char* srcFileName, const SourceFile& source, int dstFd, uint8_t* chunk,
                          const ScanResult& scan)
{
    int32_t bytesCopied = 0;
    ImageSum copiedSum{};
    SourceHash copiedHash{};
    startSourceHash(copiedHash);
    while (bytesCopied < source.size) {
        const int32_t n = readChunk(source.fd, chunk);
        if (n == 0) {
            break;
        }
        const ssize_t written = write(dstFd, chunk, static_cast<size_t>(n));
        if (written < 0) {
            failWrite();
        }
        if (written != n) {
            reportFailure(stdout, "#1.ERROR: Written %dbytes mismatch read %dbytes.\n",
                          static_cast<int>(written), n);
        }
        addImageBytes(copiedSum, chunk, n);
        addSourceBytes(copiedHash, chunk, n);
        bytesCopied += n;
    }
    if (bytesCopied != scan.bytesScanned || copiedSum.sum != scan.imageChecksum ||
        finishSourceHash(copiedHash) != scan.sourceHash) {
        failChanged(srcFileName);
    }
    return bytesCopied;
}

// A write error can be deferred to the close; an unchecked close would
// report a lost image as a success. The close may also take long (a file
// system that allocates on close), so the source's last look comes after.
static void closeOutput(int dstFd)
{
    if (close(dstFd) == -1) {
        failWrite();
    }
}

int32_t buildBootImage(const char* srcFileName, const char* dstFileName)
{
    uint8_t chunk[kChunkSize];

    resetBootBlock();
    const SourceFile source = openSource(srcFileName);
    const int dstFd = createOutput(dstFileName, source);
    const ScanResult scan = scanSource(source, chunk);
    writeBootBlock(dstFd, scan);
    const int32_t bytesCopied = copySource(srcFileName, source, dstFd, chunk, scan);
    closeOutput(dstFd);
    checkSourceUnchanged(srcFileName, source);
    // The watch is left to the process exit: closing an inotify instance
    // waits for the kernel to retire its watch, and the exit does it for
    // far less.
    close(source.fd);
    return bytesCopied + kBootBlockSize;
}
