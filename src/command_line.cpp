// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "image_build.h"

static const char kSeparator[] = "--------------------------------------------\n";

// A standard descriptor left closed by the caller would be the next one
// open() hands out, and the source or the output would become the console.
static void openClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            std::exit(1);
        }
    }
}

int main(int argc, char* argv[])
{
    openClosedStandardDescriptors();

    const char* dstFileName = nullptr;
    int option = 0;
    while ((option = getopt(argc, argv, "o:")) != -1) {
        switch (option) {
        case 'o':
            dstFileName = optarg;
            break;
        default:
            reportFailure(stderr, "Usage: %s -o <dstFileName>   <srcFileName>\n", argv[0]);
        }
    }
    if (optind >= argc) {
        reportFailure(stderr, "Expected source file name after options ...\n");
    }
    const char* srcFileName = argv[optind];
    if (dstFileName == nullptr) {
        reportFailure(stderr, "Expected destination file name with '-o' option ...\n");
    }

    std::printf("Source file name: %s\n", srcFileName);
    std::printf("Output file name: %s\n", dstFileName);
    std::fputs(kSeparator, stdout);

    const int32_t outputSize = buildBootImage(srcFileName, dstFileName);

    std::printf("Output file size: %d\n", outputSize);
    std::fputs(kSeparator, stdout);
    // The image is complete, but a report that was never written is a
    // failure the caller must hear of.
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        reportFailure(stderr, "Standard output write failed[error: %s]\n", std::strerror(errno));
    }
    return 0;
}
