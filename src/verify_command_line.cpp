// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <getopt.h>

#include "image_verify.h"

// Turns the command line into a VerifyOptions and a list of image names, hands each name to
// verifyImage, and folds the outcomes into one exit status. main parses all the options before it
// checks an image, so an option holds for every image wherever getopt_long finds it. Results go to
// standard output, and complaints about the command line to standard error. Once options are
// accepted, each way out of main that has printed results, help or version goes through
// finishOutput, which can still turn a good status into trouble when that output was lost.
static const char kUsage[] = "Usage: %s <imageFileName>...\n";

// Printed with fputs, so a percent sign here would be plain text, unlike in kUsage, which is a
// format with one %s. The options and exit statuses named here are kept in step by hand with main
// and the constants below.
static const char kHelp[] = "Usage: bootblock-verify [OPTION]... <imageFileName>...\n"
                            "Check boot images the way a loader does; - names standard input.\n"
                            "\n"
                            "  -c, --capacity=BYTES\n"
                            "                 refuse an image that does not fit, with its block, in\n"
                            "                 BYTES (decimal, or hexadecimal after 0x), such as the\n"
                            "                 flash partition it is for\n"
                            "  -p, --padded   allow bytes after the image, as in a flash partition\n"
                            "                 read back whole; they are not summed\n"
                            "  -q, --quiet    print no OK lines\n"
                            "  -s, --show     print each image's trailer after its result line\n"
                            "      --help     print this help and exit\n"
                            "      --version  print the version and exit\n"
                            "\n"
                            "Exit status: 0 if every image is OK, 1 if any failed a check,\n"
                            "2 on a usage error, when an image could not be read, or when\n"
                            "its results could not be written.\n";

// Exit statuses; the worst of all images is the process's.
static constexpr int kAllGood = 0;
static constexpr int kCheckFailed = 1;
static constexpr int kTrouble = 2;

// What the tool prints is its result; losing any of it is trouble. error
// is the errno of a write that failed earlier, if one did: the first
// failure is the one named, even when the final flush fails otherwise.
static int finishOutput(int status, int error)
{
    // Short output may sit in the buffer until now, so a full disk can first show at this flush.
    // errno is taken at once, before another call can change it.
    if (std::fflush(stdout) != 0 && error == 0) {
        error = errno;
    }
    // The stream's error mark stays set after a failed write, so this also catches a loss in an
    // earlier write when the last flush succeeds.
    if (std::ferror(stdout) == 0) {
        return status;
    }
    std::fprintf(stderr, "bootblock-verify: standard output: %s\n",
                 std::strerror(error != 0 ? error : errno));
    return kTrouble;
}

// A capacity: a positive number of bytes, decimal or hexadecimal after
// 0x, and nothing else.
static bool parseCapacity(const char* text, uint64_t& capacity)
{
    // For an empty text the first test fails, so text[1] is not read.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    // Refuses both an empty text and a bare "0x".
    if (*digits == '\0') {
        return false;
    }
    for (const char* at = digits; *at != '\0'; ++at) {
        const char c = *at;
        // base stands for "not a digit": a character that no branch below accepts keeps it and is
        // refused. That covers signs, spaces and, in a decimal number, the letters a to f.
        uint64_t digit = base;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a') + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A') + 10;
        }
        // Tests for overflow before multiplying. In decimal, 1844674407370955161 followed by 5
        // gives exactly UINT64_MAX and passes; followed by 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (digit >= base || value > (UINT64_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    // Zero is stored but still reported as invalid; the other refusals leave capacity untouched.
    capacity = value;
    return value != 0;
}

int main(int argc, char* argv[])
{
    // Values from 256 up cannot collide with the character codes that short options return.
    enum { helpOption = 256, versionOption };
    static const struct option kLongOptions[] = {
        {"capacity", required_argument, nullptr, 'c'},
        {"padded", no_argument, nullptr, 'p'},
        {"quiet", no_argument, nullptr, 'q'},
        {"show", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, helpOption},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    const char* programName = argc > 0 ? argv[0] : "bootblock-verify";

    VerifyOptions options{};
    int option = 0;
    while ((option = getopt_long(argc, argv, "c:pqs", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'c':
            if (!parseCapacity(optarg, options.capacity)) {
                std::fprintf(stderr, "bootblock-verify: invalid capacity: '%s'\n", optarg);
                std::fputs("Try 'bootblock-verify --help' for more information.\n", stderr);
                return kTrouble;
            }
            break;
        case 'p':
            options.padded = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 's':
            options.show = true;
            break;
        case helpOption:
            std::fputs(kHelp, stdout);
            return finishOutput(kAllGood, 0);
        case versionOption:
            std::printf("bootblock-verify %s\n", BOOTBLOCK_VERSION);
            return finishOutput(kAllGood, 0);
        // getopt_long has already printed what was wrong, so only the hint is added.
        default:
            std::fputs("Try 'bootblock-verify --help' for more information.\n", stderr);
            return kTrouble;
        }
    }
    // optind is now the first argument that is not an option. A lone "-" counts as such an
    // argument and reaches verifyImage.
    if (optind >= argc) {
        std::fprintf(stderr, kUsage, programName);
        return kTrouble;
    }

    int status = kAllGood;
    int outputError = 0;
    // A bad image does not end the loop, so the images after it are still checked.
    for (int i = optind; i < argc; ++i) {
        switch (verifyImage(argv[i], options)) {
        case VerifyOutcome::good:
            break;
        case VerifyOutcome::failedCheck:
            // Trouble is never lowered: an unreadable image followed by one that fails a check
            // still exits with 2.
            status = status == kTrouble ? kTrouble : kCheckFailed;
            break;
        case VerifyOutcome::unreadable:
            status = kTrouble;
            break;
        }
        // A write of the lines that failed on the way; its errno is still
        // the one it left.
        if (outputError == 0 && std::ferror(stdout) != 0) {
            outputError = errno;
        }
    }
    return finishOutput(status, outputError);
}
