// SPDX-License-Identifier: MIT
#include "image_build.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_block.h"
#include "checked_open.h"
#include "device_claim.h"
#include "device_read_back.h"
#include "failure_lines.h"
#include "output_open.h"
#include "progress_line.h"
#include "source_hash.h"
#include "source_watch.h"

static_assert(kChunkSize == kBootBlockSize);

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

static void rewindSource(int srcFd)
{
    if (lseek(srcFd, 0, SEEK_SET) == -1) {
        failSeekSourceStart(errno);
    }
}

// One read of the source, as both passes make it; 0 is the end of the file.
static int32_t readChunk(int srcFd, uint8_t* chunk)
{
    const ssize_t n = read(srcFd, chunk, kChunkSize);
    if (n < 0) {
        failReadSource(errno);
    }
    return static_cast<int32_t>(n);
}

struct SourceFile {
    int fd;
    int32_t size;
    struct stat status;
    FileIdentity identity;
    SourceWatch watch;
    bool held;  // open for this run alone
};

// A block device source is held for this run alone where the kernel
// allows it, so that no other program takes its disk or its partitions
// meanwhile (a mount, another run's output); one that is mounted or held
// stays shared.
static void holdSourceDevice(SourceFile& source, const char* srcFileName)
{
    const int exclusive = openExclusively(source.fd, srcFileName, O_RDONLY | O_NONBLOCK, source.status);
    if (exclusive != -1) {
        close(source.fd);
        source.fd = exclusive;
        source.held = true;
    }
}

// Let go once the copy is made, so that the checks after it do not take
// the run's own hold for another program's use.
static void shareSourceDevice(SourceFile& source, const char* srcFileName)
{
    const int shared =
        source.held ? reopenFile(source.fd, srcFileName, O_RDONLY | O_NONBLOCK, source.status) : -1;
    if (shared != -1) {
        close(source.fd);
        source.fd = shared;
        source.held = false;
    }
}

static void openSource(const char* srcFileName, SourceFile& source)
{
    // Without O_NONBLOCK a named pipe with no writer would block the open
    // forever; with it, the pipe opens and fails at the seek like any pipe.
    // Regular files and disks ignore it.
    source.fd = open(srcFileName, O_RDONLY | O_NONBLOCK);
    if (source.fd == -1) {
        failOpenSource(srcFileName, errno);
    }
    // A directory opens, but its first read fails only after the output has
    // been truncated; refuse it while the output is still untouched.
    if (fstat(source.fd, &source.status) == -1) {
        failOpenSource(srcFileName, errno);
    }
    if (S_ISDIR(source.status.st_mode)) {
        failOpenSource(srcFileName, EISDIR);
    }
    watchSource(source.watch, source.fd, srcFileName, source.status);
    identifyFile(source.fd, source.status, source.identity);
    watchLoopBackingFile(source.watch, source.identity);
    watchDeviceNeighbours(source.watch, source.identity);

    const off_t endOffset = lseek(source.fd, 0, SEEK_END);
    if (endOffset == -1) {
        failSeekSourceEnd(errno);
    }
    if (endOffset > kMaxSourceSize) {
        failOpenSource(srcFileName, EFBIG);
    }
    source.size = static_cast<int32_t>(endOffset);
    rewindSource(source.fd);
    std::printf("Input file size: %d\n", source.size);
}

struct ScanResult {
    int32_t bytesScanned;
    uint32_t imageChecksum;
    uint64_t sourceHash;
};

// The first pass sums the source as the copy and a loader do, along the
// data: a read that comes back short moves no word boundary. A source
// whose reads end before its size (a pseudo-file's), or go past it, is
// not what was sized and reported.
static ScanResult scanSource(const char* srcFileName, const SourceFile& source, uint8_t* chunk)
{
    ScanResult scan{0, 0, 0};
    ImageSum sum{};
    SourceHash hash{};
    startSourceHash(hash);
    while (scan.bytesScanned < source.size) {
        const int32_t n = readChunk(source.fd, chunk);
        if (n == 0) {
            break;
        }
        addImageBytes(sum, chunk, n);
        addSourceBytes(hash, chunk, n);
        scan.bytesScanned += n;
    }
    if (scan.bytesScanned != source.size) {
        failSourceChanged(srcFileName);
    }
    scan.imageChecksum = sum.sum;
    scan.sourceHash = finishSourceHash(hash);
    rewindSource(source.fd);
    std::printf("Source file checksum: 0x%08x\n", scan.imageChecksum);
    return scan;
}

// A device that cannot hold the image is refused before its old image is
// touched, with the line that its write would have given.
static void refuseTooSmallDevice(int dstFd, int64_t imageSize)
{
    uint64_t deviceBytes = 0;
    if (ioctl(dstFd, BLKGETSIZE64, &deviceBytes) == 0 && static_cast<uint64_t>(imageSize) > deviceBytes) {
        failWriteOutput(ENOSPC);
    }
}

enum class WrittenPiece { block, copy };

// One write to the output, of the block or of a piece of the copy; a write
// that takes less than all of it ends the run, with the line for its piece.
static void writeOutput(int dstFd, const uint8_t* bytes, int32_t length, WrittenPiece piece)
{
    const ssize_t written = write(dstFd, bytes, static_cast<size_t>(length));
    if (written < 0) {
        failWriteOutput(errno);
    }
    if (written != length) {
        if (piece == WrittenPiece::block) {
            failShortBlockWrite(written);
        }
        failShortCopyWrite(written, length);
    }
}

static void writeBootBlock(int dstFd, const ScanResult& scan, bool isDevice)
{
    const uint32_t headerChecksum = sealBootBlock(scan.bytesScanned, scan.imageChecksum);
    std::printf("Bootblock checksum: 0x%08x\n", headerChecksum);
    if (isDevice) {
        refuseTooSmallDevice(dstFd, int64_t{kBootBlockSize} + scan.bytesScanned);
    }

    writeOutput(dstFd, bootBlockBytes(), kBootBlockSize, WrittenPiece::block);
}

// The last look at the source, made once the output is closed.
static void checkSourceUnchanged(const char* srcFileName, const SourceFile& source)
{
    switch (lookAtSource(source.watch, source.fd, source.status)) {
    case SourceLook::unchanged:
        return;
    case SourceLook::changed:
        failSourceChanged(srcFileName);
    case SourceLook::unreadable:
        failReadSource(errno);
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
        writeOutput(dstFd, chunk, n, WrittenPiece::copy);
        addImageBytes(copiedSum, chunk, n);
        addSourceBytes(copiedHash, chunk, n);
        bytesCopied += n;
        showProgress(int64_t{kBootBlockSize} + bytesCopied);
    }
    if (bytesCopied != scan.bytesScanned || copiedSum.sum != scan.imageChecksum ||
        finishSourceHash(copiedHash) != scan.sourceHash) {
        failSourceChanged(srcFileName);
    }
    return bytesCopied;
}

// A device's image is synced a piece at a time, so that a long sync (a
// card's, once the page cache took the copy at once) shows on the
// progress line; the fsync then has only the device's own cache left.
// A kernel that cannot sync a range leaves it all to the fsync.
static void syncDevice(int dstFd, int64_t imageSize)
{
    constexpr int64_t kSyncPiece = int64_t{8} << 20;
    showProgressStep("syncing");
    for (int64_t at = 0; at < imageSize; at += kSyncPiece) {
        const int64_t length = imageSize - at < kSyncPiece ? imageSize - at : kSyncPiece;
        if (sync_file_range(dstFd, at, length,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER) == -1) {
            if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE) {
                failWriteOutput(errno);
            }
            break;
        }
        showProgressStep("syncing");
    }
    if (fsync(dstFd) == -1) {
        failWriteOutput(errno);
    }
}

// A device is read back once synced, past the page cache: a card can
// lose what it was given, and the kernel would not say so.
static void readBackDevice(const char* dstFileName, int dstFd, int64_t imageSize, uint64_t dataHash)
{
    switch (readBackImage(dstFd, imageSize, dataHash)) {
    case ReadBack::same:
        return;
    case ReadBack::differs:
        failReadBack(dstFileName);
    case ReadBack::failed:
        failWriteOutput(errno);
    }
}

// A device's close reports no error of the kernel's last flush, and a card
// pulled after it may still hold part of the old bytes: its image is
// synced first, and then read back. A regular file is left to the
// kernel's own writeback. Then the device is asked once more whether
// storage in use rests on it: the run's own hold keeps out mounts of the
// device and its partitions, not a loop device bound over it and mounted
// meanwhile.
static void finishDevice(const char* dstFileName, int dstFd, const FileIdentity& output, int64_t imageSize,
                         uint64_t dataHash, SourceFile& source, const char* srcFileName)
{
    syncDevice(dstFd, imageSize);
    readBackDevice(dstFileName, dstFd, imageSize, dataHash);
    shareSourceDevice(source, srcFileName);
    if (loopInUseOver(output)) {
        failWriteOutput(EBUSY);
    }
}

// A write error can be deferred to the close; an unchecked close would
// report a lost image as a success. The close may also take long (a file
// system that allocates on close), so the source's last look comes after.
static void closeOutput(int dstFd)
{
    if (close(dstFd) == -1) {
        failWriteOutput(errno);
    }
}

int32_t buildBootImage(const char* srcFileName, const char* dstFileName)
{
    uint8_t chunk[kChunkSize];

    resetBootBlock();
    SourceFile source{};
    openSource(srcFileName, source);
    bool isDevice = false;
    FileIdentity output{};
    const int dstFd = openOutput(dstFileName, source.identity, source.fd, output, isDevice);
    // Held only once the output is decided, so that the run's own hold does
    // not make the source's disk, or a neighbour of it, look in use.
    if (S_ISBLK(source.status.st_mode)) {
        holdSourceDevice(source, srcFileName);
    }
    if (writesIntoBackingFile(output, source.identity)) {
        forgetLoopBackingFile(source.watch);
    }
    const ScanResult scan = scanSource(srcFileName, source, chunk);
    startProgress(int64_t{kBootBlockSize} + scan.bytesScanned);
    writeBootBlock(dstFd, scan, isDevice);
    const int32_t bytesCopied = copySource(srcFileName, source, dstFd, chunk, scan);
    if (isDevice) {
        finishDevice(dstFileName, dstFd, output, int64_t{kBootBlockSize} + bytesCopied, scan.sourceHash,
                     source, srcFileName);
    }
    closeOutput(dstFd);
    clearProgress();
    checkSourceUnchanged(srcFileName, source);
    // The watch is left to the process exit: closing an inotify instance
    // waits for the kernel to retire its watch, and the exit does it for
    // far less.
    close(source.fd);
    return bytesCopied + kBootBlockSize;
}
