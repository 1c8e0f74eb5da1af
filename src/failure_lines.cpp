// SPDX-License-Identifier: MIT
#include "failure_lines.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "boot_block.h"
#include "progress_line.h"

// Each function here picks a stream and a format and hands its values to one shared variadic
// helper, which prints the line and ends the process. Since none of them returns, whatever the
// caller still needs done must happen before the call. Errors are passed in as numbers and turned
// into text before the helper starts, so its own calls cannot change which error is named.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void reportFailure(FILE* stream, const char* format,
                                                                             ...)
{
    clearProgress();
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    // Exit flushes stdio, so a line still buffered in stdout gets written; destructors of the
    // callers' local objects do not run.
    std::exit(1);
}

void failExpectedSource()
{
    reportFailure(stderr, "Expected source file name after options ...\n");
}

void failExpectedOutput()
{
    reportFailure(stderr, "Expected destination file name with '-o' option ...\n");
}

void failUsage(const char* program)
{
    // The name goes in through %s, not as part of the format, so a percent sign in it prints as it
    // stands.
    reportFailure(stderr, "Usage: %s -o <dstFileName>   <srcFileName>\n", program);
}

void failOpenSource(const char* srcFileName, int error)
{
    reportFailure(stdout, "Cannot open source file: %s  [error: %s]\n", srcFileName, std::strerror(error));
}

void failSeekSourceEnd(int error)
{
    reportFailure(stdout, "Cannot seek source file end [error: %s]\n", std::strerror(error));
}

void failSeekSourceStart(int error)
{
    reportFailure(stdout, "Cannot seek source file beginning [error: %s]\n", std::strerror(error));
}

void failCreateOutput(const char* dstFileName, int error)
{
    reportFailure(stdout, "Cannot create output file: %s  [error: %s]\n", dstFileName, std::strerror(error));
}

void failOutputIsSource(const char* dstFileName)
{
    reportFailure(stdout, "Output file is the source file: %s\n", dstFileName);
}

void failOutputMayBeSource(const char* dstFileName)
{
    reportFailure(stdout, "Output file may be the source file: %s\n", dstFileName);
}

void failOutputIsStandardOutput(const char* dstFileName)
{
    reportFailure(stdout, "Output file is the standard output: %s\n", dstFileName);
}

void failReadSource(int error)
{
    reportFailure(stdout, "Input file read failed[error: %s]\n", std::strerror(error));
}

void failWriteOutput(int error)
{
    reportFailure(stdout, "Output file write failed[error: %s]\n", std::strerror(error));
}

static_assert(kBootBlockSize == 512, "the short block write's line names the block's size");

void failShortBlockWrite(int64_t written)
{
    // A variadic call does not narrow an int64_t to the int that %d reads, hence the cast; 100
    // gives "Written 100bytes instead of 512bytes."
    reportFailure(stdout, "#1.ERROR: Written %dbytes instead of 512bytes.\n", static_cast<int>(written));
}

void failShortCopyWrite(int64_t written, int32_t read)
{
    reportFailure(stdout, "#1.ERROR: Written %dbytes mismatch read %dbytes.\n", static_cast<int>(written),
                  static_cast<int>(read));
}

void failReadBack(const char* dstFileName)
{
    reportFailure(stdout, "Output device read back other bytes than were written: %s\n", dstFileName);
}

void failSourceChanged(const char* srcFileName)
{
    reportFailure(stdout, "Source file changed during the build: %s\n", srcFileName);
}

void failReportLost(int error)
{
    // Standard output is the stream that failed, so this line goes to standard error.
    reportFailure(stderr, "Standard output write failed[error: %s]\n", std::strerror(error));
}
