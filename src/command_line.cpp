#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "image_build.h"

static const char kSeparator[] = "--------------------------------------------\n";

int main(int argc, char* argv[])
{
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
    return 0;
}
