#include "image_build.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_block.h"

static_assert(kChunkSize == kBootBlockSize);

void reportFailure(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::exit(1);
}

uint32_t sumImageWords(const uint8_t* chunk, int32_t length)
{
    uint32_t sum = 0;
    const uint8_t* const end = chunk + (length - length % 4);
    for (const uint8_t* word = chunk; word != end; word += 4) {
        sum += loadLe32(word);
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

int32_t buildBootImage(const char* srcFileName, const char* dstFileName)
{
    resetBootBlock();

    const int srcFd = open(srcFileName, O_RDONLY);
    if (srcFd == -1) {
        failOpenSource(srcFileName);
    }
    // A directory opens, but its first read fails only after the output has
    // been truncated; refuse it while the output is still untouched.
    struct stat srcStat {};
    if (fstat(srcFd, &srcStat) == -1) {
        failOpenSource(srcFileName);
    }
    if (S_ISDIR(srcStat.st_mode)) {
        errno = EISDIR;
        failOpenSource(srcFileName);
    }

    const off_t endOffset = lseek(srcFd, 0, SEEK_END);
    if (endOffset == -1) {
        reportFailure(stdout, "Cannot seek source file end [error: %s]\n", systemText());
    }
    if (endOffset > kMaxSourceSize) {
        errno = EFBIG;
        failOpenSource(srcFileName);
    }
    const auto sourceSize = static_cast<int32_t>(endOffset);
    rewindSource(srcFd);
    std::printf("Input file size: %d\n", sourceSize);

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
    if (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) {
        reportFailure(stdout, "Output file is the source file: %s\n", dstFileName);
    }
    // Devices such as /dev/null cannot be truncated, and O_TRUNC ignores them.
    if (S_ISREG(dstStat.st_mode) && ftruncate(dstFd, 0) == -1) {
        failCreateOutput(dstFileName);
    }

    uint8_t chunk[kChunkSize];

    int32_t bytesScanned = 0;
    uint32_t imageChecksum = 0;
    while (bytesScanned < sourceSize) {
        const ssize_t n = read(srcFd, chunk, kChunkSize);
        if (n < 0) {
            failRead();
        }
        if (n == 0) {
            break;
        }
        imageChecksum += sumImageWords(chunk, static_cast<int32_t>(n));
        bytesScanned += static_cast<int32_t>(n);
    }
    rewindSource(srcFd);
    std::printf("Source file checksum: 0x%08x\n", imageChecksum);

    const uint32_t headerChecksum = sealBootBlock(bytesScanned, imageChecksum);
    std::printf("Bootblock checksum: 0x%08x\n", headerChecksum);

    const ssize_t blockWritten = write(dstFd, bootBlockBytes(), kBootBlockSize);
    if (blockWritten < 0) {
        failWrite();
    }
    if (blockWritten != kBootBlockSize) {
        reportFailure(stdout, "#1.ERROR: Written %dbytes instead of %dbytes.\n",
                      static_cast<int>(blockWritten), kBootBlockSize);
    }

    // The copy is summed the way a loader will sum the image, so that a
    // source that changed between the passes cannot pass for a good image.
    int32_t bytesCopied = 0;
    ImageSum copiedSum{};
    while (bytesCopied < sourceSize) {
        const ssize_t n = read(srcFd, chunk, kChunkSize);
        if (n < 0) {
            failRead();
        }
        if (n == 0) {
            break;
        }
        const ssize_t written = write(dstFd, chunk, static_cast<size_t>(n));
        if (written < 0) {
            failWrite();
        }
        if (written != n) {
            reportFailure(stdout, "#1.ERROR: Written %dbytes mismatch read %dbytes.\n",
                          static_cast<int>(written), static_cast<int>(n));
        }
        addImageBytes(copiedSum, chunk, static_cast<int32_t>(n));
        bytesCopied += static_cast<int32_t>(written);
    }
    if (bytesCopied != bytesScanned || copiedSum.sum != imageChecksum) {
        reportFailure(stdout, "Source file changed during the build: %s\n", srcFileName);
    }

    close(srcFd);
    // A write error can be deferred to the close; an unchecked close would
    // report a lost image as a success.
    if (close(dstFd) == -1) {
        failWrite();
    }
    return bytesCopied + kBootBlockSize;
}
