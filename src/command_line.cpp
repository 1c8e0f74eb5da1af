// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "failure_lines.h"
#include "image_build.h"

static const char kSeparator[] = "--------------------------------------------\n";

// A standard descriptor left closed by the caller would be the next one
// open() hands out, and the source or the output would become the console.
// Returns whether standard output was closed: the report then goes nowhere.
static bool openClosedStandardDescriptors()
{
    bool stdoutClosed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
                std::exit(1);
            }
            stdoutClosed = stdoutClosed || fd == STDOUT_FILENO;
        }
    }
    return stdoutClosed;
}

int main(int argc, char* argv[])
{
    const bool stdoutClosed = openClosedStandardDescriptors();

    const char* dstFileName = nullptr;
    int option = 0;
    while ((option = getopt(argc, argv, "o:")) != -1) {
        switch (option) {
        case 'o':
            dstFileName = optarg;
            break;
        default:
            failUsage(argv[0]);
        }
    }
    if (optind >= argc) {
        failExpectedSource();
    }
    const char* srcFileName = argv[optind];
    if (dstFileName == nullptr) {
        failExpectedOutput();
    }

    std::printf("Source file name: %s\n", srcFileName);
    std::printf("Output file name: %s\n", dstFileName);
    std::fputs(kSeparator, stdout);

    const int32_t outputSize = buildBootImage(srcFileName, dstFileName);

    std::printf("Output file size: %d\n", outputSize);
    std::fputs(kSeparator, stdout);
    // The image is complete, but a report that was never written, or had
    // nowhere to go, is a failure the caller must hear of.
    if (stdoutClosed) {
        failReportLost(EBADF);
    }
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        failReportLost(errno);
    }
    return 0;
}
