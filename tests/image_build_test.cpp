// SPDX-License-Identifier: MIT
// Building images from real files, end to end on the real binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

struct ImageCase {
    const char* name;
    std::string source;
    uint32_t imageChecksum;
    uint32_t headerChecksum;
};

TEST(ImageBuild, WritesKnownImages)
{
    const ImageCase cases[] = {
        {"empty", "", 0x00000000, 0x8595A785},
        {"one byte", patternSource(1), 0x00000000, 0x8595A786},
        {"abc", "abc", 0x00000000, 0x8595A788},
        {"01 02 03 04 05 06", "\x01\x02\x03\x04\x05\x06", 0x04030201, 0x8998A98C},
        {"one short of a chunk", patternSource(511), 0x56F695F5, 0xDC8C3F79},
        {"one chunk", patternSource(512), 0x3FC04080, 0xC555EA05},
        {"a chunk and a byte", patternSource(513), 0x3FC04080, 0xC555EA06},
        {"two chunks and three bytes", patternSource(1027), 0x7F808100, 0x05162C88},
        {"sums wrap", std::string(4096, '\xFF'), 0xFFFFFC00, 0x8595B385},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("src.bin", c.source);
        const ToolResult result = dir.run({"-o", "out.img", "src.bin"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const auto size = static_cast<int64_t>(c.source.size());
        EXPECT_EQ(result.out, fullReport("src.bin", "out.img", size, c.imageChecksum, c.headerChecksum));
        EXPECT_EQ(dir.read("out.img"), imageOf(c.source, c.imageChecksum, c.headerChecksum));
        EXPECT_EQ(dir.read("src.bin"), c.source);
    }
}

// Many chunks and a ragged end, against sums taken here byte by byte.
TEST(ImageBuild, WritesALargeImage)
{
    const std::string source = patternSource(1000003);
    const uint32_t imageChecksum = wordSum(source);
    const uint32_t headerChecksum = headerSum(source.size(), imageChecksum);

    ScratchDir dir;
    dir.write("src.bin", source);
    const ToolResult result = dir.run({"-o", "out.img", "src.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, fullReport("src.bin", "out.img", 1000003, imageChecksum, headerChecksum));
    EXPECT_TRUE(dir.read("out.img") == imageOf(source, imageChecksum, headerChecksum));
}

TEST(ImageBuild, ReplacesALongerOutputAndCreatesNewOnesReadable)
{
    ScratchDir dir;
    dir.write("src.bin", "abc");
    dir.write("old.img", std::string(4096, 'x'));
    EXPECT_EQ(dir.run({"-o", "old.img", "src.bin"}).status, 0);
    EXPECT_EQ(dir.read("old.img"), kAbcImage);

    EXPECT_EQ(dir.run({"-o", "new.img", "src.bin"}).status, 0);
    struct stat status {};
    ASSERT_EQ(stat(dir.path("new.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);  // run under umask 022
}

// A character device has nothing to destroy, as the output or as both.
TEST(ImageBuild, WritesToACharacterDevice)
{
    const struct {
        const char* src;
        int64_t size;
        uint32_t headerChecksum;
    } cases[] = {{"src.bin", 3, 0x8595A788}, {"/dev/null", 0, 0x8595A785}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        ScratchDir dir;
        dir.write("src.bin", "abc");
        const ToolResult result = dir.run({"-o", "/dev/null", c.src});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, fullReport(c.src, "/dev/null", c.size, 0, c.headerChecksum));
    }
}

// Descriptors the caller left closed must not become the source or the
// output, or the report would land in the image. With standard output
// closed the report goes nowhere, and the run says so.
TEST(ImageBuild, ClosedStandardDescriptorsStayOutOfTheImage)
{
    const std::string lost = "Standard output write failed[error: Bad file descriptor]\n";
    const struct {
        std::vector<int> closed;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{0}, 0, fullReport("src.bin", "out.img", 3, 0, 0x8595A788), ""},
        {{1}, 1, "", lost},
        {{0, 1}, 1, "", lost},
        {{2}, 0, fullReport("src.bin", "out.img", 3, 0, 0x8595A788), ""},
        {{0, 1, 2}, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.closed));
        ScratchDir dir;
        dir.write("src.bin", "abc");
        RunOptions options;
        options.closedDescriptors = c.closed;
        const ToolResult result = dir.run({"-o", "out.img", "src.bin"}, options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(dir.read("out.img"), kAbcImage);
    }
}

// The image is complete, but the run fails when its report is lost.
TEST(ImageBuild, ALostReportFailsTheRun)
{
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions options;
    options.stdoutPath = "/dev/full";
    const ToolResult result = dir.run({"-o", "out.img", "src.bin"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Standard output write failed[error: No space left on device]\n");
    EXPECT_EQ(dir.read("out.img"), kAbcImage);
}

RunOptions pipedStdin(const std::string& bytes)
{
    RunOptions options;
    options.stdinIsPipe = true;
    options.stdinBytes = bytes;
    return options;
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;   // all of standard output
    bool keepsOutput;  // out.img existed before and must be unchanged
    RunOptions options;
};

// Failures that real files provoke. Each prints its one line after the
// report lines before it, on standard output, and exits with status 1.
TEST(ImageBuild, ReportsFileFailures)
{
    const std::string head = reportHead("src.bin", "out.img");
    const FailureCase cases[] = {
        {"missing source",
         {"-o", "out.img", "missing.bin"},
         reportHead("missing.bin", "out.img") +
             "Cannot open source file: missing.bin  [error: No such file or directory]\n",
         true,
         {}},
        {"directory as source",
         {"-o", "out.img", "subdir"},
         reportHead("subdir", "out.img") + "Cannot open source file: subdir  [error: Is a directory]\n",
         true,
         {}},
        {"source that cannot be positioned",
         {"-o", "out.img", "/dev/stdin"},
         reportHead("/dev/stdin", "out.img") + "Cannot seek source file end [error: Illegal seek]\n",
         false,
         pipedStdin("abc")},
        {"output in a missing directory",
         {"-o", "nodir/out.img", "src.bin"},
         reportHead("src.bin", "nodir/out.img") + "Input file size: 3\n" +
             "Cannot create output file: nodir/out.img  [error: No such file or directory]\n",
         false,
         {}},
        // An empty -o value passes the command line and fails here.
        {"empty output name",
         {"-o", "", "src.bin"},
         reportHead("src.bin", "") + "Input file size: 3\n" +
             "Cannot create output file:   [error: No such file or directory]\n",
         false,
         {}},
        // The report would be written into the image.
        {"output is standard output",
         {"-o", "/dev/stdout", "src.bin"},
         reportHead("src.bin", "/dev/stdout") + "Input file size: 3\n" +
             "Output file is the standard output: /dev/stdout\n",
         false,
         {}},
        // Opening a named pipe that nobody writes to must not hang.
        {"named pipe as source",
         {"-o", "out.img", "fifo"},
         reportHead("fifo", "out.img") + "Cannot seek source file end [error: Illegal seek]\n",
         true,
         {}},
        {"output on a full device",
         {"-o", "/dev/full", "src.bin"},
         reportThrough("src.bin", "/dev/full", 3, 0, 0x8595A788) +
             "Output file write failed[error: No space left on device]\n",
         false,
         {}},
        {"source over the size limit",
         {"-o", "out.img", "big.bin"},
         reportHead("big.bin", "out.img") + "Cannot open source file: big.bin  [error: File too large]\n",
         true,
         {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("src.bin", "abc");
        ASSERT_EQ(mkdir(dir.path("subdir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
        // Sparse: one byte over the largest source accepted, never read.
        dir.write("big.bin", "");
        ASSERT_EQ(truncate(dir.path("big.bin").c_str(), kLargestSource + 1), 0);
        if (c.keepsOutput) {
            dir.write("out.img", kKeep);
        }
        const ToolResult result = dir.run(c.args, c.options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.out);
        if (c.keepsOutput) {
            EXPECT_EQ(dir.read("out.img"), kKeep);
        } else {
            EXPECT_FALSE(dir.exists("out.img"));
        }
    }
}

// Naming the source as the output, in any spelling, must not destroy it.
TEST(ImageBuild, RefusesTheSourceAsOutput)
{
    for (const char* dst : {"src.bin", "./src.bin", "hard.bin", "soft.bin", "../work/src.bin"}) {
        SCOPED_TRACE(dst);
        ScratchDir dir;
        const std::string source = patternSource(1000);
        dir.write("src.bin", source);
        ASSERT_EQ(link(dir.path("src.bin").c_str(), dir.path("hard.bin").c_str()), 0);
        ASSERT_EQ(symlink("src.bin", dir.path("soft.bin").c_str()), 0);
        const ToolResult result = dir.run({"-o", dst, "src.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportHead("src.bin", dst) + "Input file size: 1000\n" +
                                  "Output file is the source file: " + dst + "\n");
        EXPECT_TRUE(dir.read("src.bin") == source);
    }
}

// The same storage under another name is the source too: a device node
// made for the same device, a loop device and the file behind it, two loop
// devices on one file. Needs root and a loop device.
TEST(ImageBuild, RefusesTheSourceUnderAnotherDeviceName)
{
    ScratchDir dir;
    const std::string disk = scatteredBytes(4096);
    dir.write("disk.bin", disk);
    const LoopDevice loop(dir.path("disk.bin"));
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.refusal();
    }
    const LoopDevice second(dir.path("disk.bin"));
    struct stat loopStatus {};
    ASSERT_EQ(stat(loop.path().c_str(), &loopStatus), 0);
    if (mknod(dir.path("disknode").c_str(), S_IFBLK | 0600, loopStatus.st_rdev) != 0 ||
        mknod(dir.path("zeronode").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0 ||
        mknod(dir.path("nullnode").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod refused: " << std::strerror(errno);
    }
    ASSERT_FALSE(second.path().empty()) << second.refusal();

    const struct {
        std::string dst;
        std::string src;
        int size;
    } cases[] = {
        {"disknode", loop.path(), 4096},    {loop.path(), "disk.bin", 4096}, {"disk.bin", loop.path(), 4096},
        {second.path(), loop.path(), 4096}, {"zeronode", "/dev/zero", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst + " from " + c.src);
        const ToolResult result = dir.run({"-o", c.dst, c.src});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportHead(c.src, c.dst) + "Input file size: " + std::to_string(c.size) + "\n" +
                                  "Output file is the source file: " + c.dst + "\n");
        EXPECT_TRUE(dir.read("disk.bin") == disk);
        dir.write("disk.bin", disk);
    }
    // The null device has nothing to lose, under any name.
    const ToolResult null = dir.run({"-o", "nullnode", "/dev/null"});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, fullReport("/dev/null", "nullnode", 0, 0, 0x8595A785));
}

}  // namespace
