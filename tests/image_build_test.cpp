// SPDX-License-Identifier: MIT
// Building images from real files, end to end on the real binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

// All that a run on src prints when it refuses dst once the source's size
// is known: the report's head, the size, and the refusal's line.
std::string refusedReport(const std::string& src, const std::string& dst, int64_t size,
                          const char* refusal = "Output file is the source file")
{
    return reportHead(src, dst) + "Input file size: " + std::to_string(size) + "\n" + refusal + ": " + dst +
           "\n";
}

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

    // Created 0644 whatever the umask leaves.
    RunOptions open;
    open.umask = 0;
    EXPECT_EQ(dir.run({"-o", "new.img", "src.bin"}, open).status, 0);
    struct stat status {};
    ASSERT_EQ(stat(dir.path("new.img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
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
    // A terminal can take both the image and the report, which stays in
    // order around it.
    {
        ScratchDir dir;
        dir.write("src.bin", "abc");
        RunOptions terminal;
        terminal.stdoutTerminal = true;
        const ToolResult result = dir.run({"-o", "@tty@", "src.bin"}, terminal);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::string checksums = "Source file checksum: 0x00000000\nBootblock checksum: 0x8595a788\n";
        const std::string tail = kAbcImage + "Output file size: 515\n" + kSeparatorLine;
        EXPECT_EQ(result.out.rfind("Source file name: src.bin\nOutput file name: /dev/pts/", 0), 0u)
            << result.out;
        EXPECT_NE(result.out.find(checksums + tail), std::string::npos) << result.out;
    }
    // Standard output may be the null device too.
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions toNull;
    toNull.stdoutPath = "/dev/null";
    const ToolResult result = dir.run({"-o", "/dev/null", "src.bin"}, toNull);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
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

    // Standard error is reopened too, so that the source never becomes
    // descriptor 2: /dev/stderr is then /dev/null.
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions noStderr;
    noStderr.closedDescriptors = {2};
    const ToolResult result = dir.run({"-o", "/dev/stderr", "src.bin"}, noStderr);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, fullReport("src.bin", "/dev/stderr", 3, 0, 0x8595A788));
    EXPECT_EQ(dir.read("src.bin"), "abc");
}

// With no /dev/null to put on a closed descriptor the tool stops at once,
// writing nothing. Needs root, for a mount namespace of the tool's own.
TEST(ImageBuild, StopsWhenAClosedDescriptorCannotBeFilled)
{
    RunOptions noDev;
    noDev.closedDescriptors = {1};
    noDev.withoutDev = true;
    // A closed standard error needs /dev/null for writing.
    RunOptions readOnlyNull;
    readOnlyNull.closedDescriptors = {2};
    readOnlyNull.readOnlyDevNull = true;
    for (const RunOptions& options : {noDev, readOnlyNull}) {
        SCOPED_TRACE(options.withoutDev ? "no /dev" : "a read-only /dev/null");
        ScratchDir dir;
        dir.write("src.bin", "abc");
        const ToolResult result = dir.run({"-o", "out.img", "src.bin"}, options);
        if (result.status == 126) {
            GTEST_SKIP() << "no mount namespace could be made";
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"src.bin"});
    }
}

// The image is complete, but the run fails when its report is lost.
// Long names make the report overflow its buffer, so that it is lost
// part-way as well as at the end.
TEST(ImageBuild, ALostReportFailsTheRun)
{
    std::string longer;
    for (int i = 0; i < 1000; ++i) {
        longer += "./";
    }
    for (const std::string& prefix : {std::string(), longer}) {
        SCOPED_TRACE(prefix.size());
        ScratchDir dir;
        dir.write("src.bin", "abc");
        RunOptions options;
        options.stdoutPath = "/dev/full";
        const ToolResult result = dir.run({"-o", prefix + "out.img", prefix + "src.bin"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Standard output write failed[error: No space left on device]\n");
        EXPECT_EQ(dir.read("out.img"), kAbcImage);
    }
    // A pipe of one page that nobody reads takes stdio's first page of the
    // report, and refuses its second, which the last line completes: stdio
    // then drops what it held, the final flush has nothing left to write,
    // and only the stream's error tells that the report was lost.
    constexpr size_t kPage = 4096;
    const std::string twice = longer + longer.substr(0, 1984);
    const std::string src = twice + "src.bin";
    const std::string dst = twice + "out.img";
    const size_t beforeLast = fullReport(src, dst, 3, 0, 0x8595A788).size() - kSeparatorLine.size();
    ASSERT_TRUE(beforeLast < 2 * kPage && beforeLast + kSeparatorLine.size() > 2 * kPage) << beforeLast;
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions filling;
    filling.stdoutPipeCapacity = static_cast<int>(kPage);
    const ToolResult result = dir.run({"-o", dst, src}, filling);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Standard output write failed[error: Resource temporarily unavailable]\n");
    EXPECT_EQ(result.out.size(), kPage);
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
         refusedReport("src.bin", "/dev/stdout", 3, "Output file is the standard output"),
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
        EXPECT_EQ(result.out, refusedReport("src.bin", dst, 1000));
        EXPECT_TRUE(dir.read("src.bin") == source);
    }

    // Both the output and standard output: it is the source that counts.
    // The report goes into the source here, by the caller's choice.
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions options;
    options.stdoutPath = dir.path("src.bin");
    const ToolResult both = dir.run({"-o", "src.bin", "src.bin"}, options);
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(dir.read("src.bin"), "abc" + refusedReport("src.bin", "src.bin", 3));
}

// The source is opened read-only and the output write-only: a source on a
// read-only mount and an output its user may write but not read both
// serve. Needs root, to mount and to run as nobody.
TEST(ImageBuild, OpensTheSourceReadOnlyAndTheOutputWriteOnly)
{
    ScratchDir dir;
    Mount mount(dir.path("ro"));
    if (!mount.mounted()) {
        GTEST_SKIP() << mount.refusal();
    }
    const std::string source = patternSource(1000);
    dir.write("ro/src.bin", source);
    if (!mount.makeReadOnly()) {
        GTEST_SKIP() << mount.refusal();
    }
    const ToolResult fromReadOnly = dir.run({"-o", "out.img", "ro/src.bin"});
    EXPECT_EQ(fromReadOnly.status, 0) << fromReadOnly.out;
    const std::string image = imageOf(source, wordSum(source), headerSum(source.size(), wordSum(source)));
    EXPECT_TRUE(dir.read("out.img") == image);

    constexpr uid_t kNobody = 65534;
    dir.write("writeonly.img", kKeep);
    ASSERT_EQ(chown(dir.path("writeonly.img").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.path("writeonly.img").c_str(), 0200), 0);
    RunOptions asNobody;
    asNobody.user = kNobody;
    const ToolResult toWriteOnly = dir.run({"-o", "writeonly.img", "ro/src.bin"}, asNobody);
    if (toWriteOnly.status == 126) {
        GTEST_SKIP() << "cannot run as user " << kNobody;
    }
    EXPECT_EQ(toWriteOnly.status, 0) << toWriteOnly.out;
    EXPECT_TRUE(dir.read("writeonly.img") == image);
}

// A named pipe as the output waits in its open for a reader that comes
// only after the tool has started, and then receives the image.
TEST(ImageBuild, WritesIntoANamedPipe)
{
    SKIP_UNDER_EMULATION("the tool's wait is seen in /proc, which the emulator's own calls would blur");
    ScratchDir dir;
    dir.write("src.bin", "abc");
    ASSERT_EQ(mkfifo(dir.path("pipe").c_str(), 0644), 0);
    RunOptions lateReader;
    lateReader.lateFifoReader = "pipe";
    lateReader.lateFifoCopy = dir.outside("received");
    const ToolResult result = dir.run({"-o", "pipe", "src.bin"}, lateReader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, fullReport("src.bin", "pipe", 3, 0, 0x8595A788));
    EXPECT_EQ(dir.read("../received"), kAbcImage);
}

// Two mounts may give the same inode number to two files; they are still
// two files. Needs root, to mount.
TEST(ImageBuild, FilesOnTwoMountsAreTwoFiles)
{
    ScratchDir dir;
    Mount first(dir.path("a"));
    Mount second(dir.path("b"));
    if (!first.mounted() || !second.mounted()) {
        GTEST_SKIP() << first.refusal() << second.refusal();
    }
    dir.write("a/src.bin", "abc");
    dir.write("b/out.img", kKeep);
    struct stat source {};
    struct stat output {};
    ASSERT_EQ(stat(dir.path("a/src.bin").c_str(), &source), 0);
    ASSERT_EQ(stat(dir.path("b/out.img").c_str(), &output), 0);
    if (source.st_ino != output.st_ino) {
        GTEST_SKIP() << "the two mounts gave different inode numbers";
    }
    const ToolResult result = dir.run({"-o", "b/out.img", "a/src.bin"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(dir.read("b/out.img"), kAbcImage);
}

// The same storage under another name is the source too: a device node
// made for the same device, a loop device and the file behind it, two loop
// devices on one file, a chain of loop devices. Needs root and a loop
// device.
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
    const LoopDevice outer(loop.path());
    struct stat loopStatus {};
    ASSERT_EQ(stat(loop.path().c_str(), &loopStatus), 0);
    if (mknod(dir.path("disknode").c_str(), S_IFBLK | 0600, loopStatus.st_rdev) != 0 ||
        mknod(dir.path("zeronode").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0 ||
        mknod(dir.path("nullnode").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod refused: " << std::strerror(errno);
    }
    REQUIRE_LOOP(second);
    REQUIRE_LOOP(outer);
    // A chain of seven, and one of two over a file whose name holds a
    // newline.
    std::vector<std::unique_ptr<LoopDevice>> chain;
    for (std::string below = dir.path("disk.bin"); chain.size() < 7; below = chain.back()->path()) {
        chain.push_back(std::make_unique<LoopDevice>(below));
        REQUIRE_LOOP(*chain.back());
    }
    dir.write("new\nline.bin", disk);
    const LoopDevice newlineFirst(dir.path("new\nline.bin"));
    const LoopDevice newlineSecond(newlineFirst.path());
    REQUIRE_LOOP(newlineFirst);
    REQUIRE_LOOP(newlineSecond);
    // A chain of two whose file's name is gone, a hard link kept: the link,
    // and another node of the device between.
    dir.write("gone.bin", disk);
    ASSERT_EQ(link(dir.path("gone.bin").c_str(), dir.path("kept.bin").c_str()), 0);
    const LoopDevice goneFirst(dir.path("gone.bin"));
    const LoopDevice goneSecond(goneFirst.path());
    REQUIRE_LOOP(goneFirst);
    REQUIRE_LOOP(goneSecond);
    ASSERT_EQ(unlink(dir.path("gone.bin").c_str()), 0);
    struct stat between {};
    ASSERT_EQ(stat(goneFirst.path().c_str(), &between), 0);
    ASSERT_EQ(mknod(dir.path("betweennode").c_str(), S_IFBLK | 0600, between.st_rdev), 0);

    const struct {
        std::string dst;
        std::string src;
        int size;
    } cases[] = {
        {"disknode", loop.path(), 4096},
        // A node of the device made beside its file, on the same file
        // system: the node is not the file, but the file is behind it.
        {"disk.bin", "disknode", 4096},
        {"disknode", "disk.bin", 4096},
        {loop.path(), "disk.bin", 4096},
        {"disk.bin", loop.path(), 4096},
        {second.path(), loop.path(), 4096},
        {"zeronode", "/dev/zero", 0},
        // A loop device on a loop device on the file, either way round.
        {outer.path(), "disk.bin", 4096},
        {"disk.bin", outer.path(), 4096},
        {chain.back()->path(), "disk.bin", 4096},
        {"disk.bin", chain.back()->path(), 4096},
        {"new\nline.bin", newlineSecond.path(), 4096},
        {"kept.bin", goneSecond.path(), 4096},
        {"betweennode", goneSecond.path(), 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst + " from " + c.src);
        const ToolResult result = dir.run({"-o", c.dst, c.src});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport(c.src, c.dst, c.size));
        EXPECT_TRUE(dir.read("disk.bin") == disk);
        EXPECT_TRUE(dir.read("new\nline.bin") == disk);
        EXPECT_TRUE(dir.read("kept.bin") == disk);
        dir.write("disk.bin", disk);
        dir.write("new\nline.bin", disk);
        dir.write("kept.bin", disk);
    }
    // The null device has nothing to lose, under any name.
    const ToolResult null = dir.run({"-o", "nullnode", "/dev/null"});
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, fullReport("/dev/null", "nullnode", 0, 0, 0x8595A785));
}

// The chain's limit: 256 ranges, so that 255 loop devices over a file are
// followed to it, and the 256th is a chain that cannot be, which may rest
// on any file. Needs root and 256 loop devices.
TEST(ImageBuild, ALoopChainIsFollowedTo256Ranges)
{
    ScratchDir dir;
    dir.write("fw.bin", patternSource(1000));
    std::vector<std::unique_ptr<LoopDevice>> chain;
    chain.push_back(std::make_unique<LoopDevice>(dir.path("fw.bin")));
    while (!chain.back()->path().empty() && chain.size() < 256) {
        chain.push_back(std::make_unique<LoopDevice>(chain.back()->path()));
    }
    REQUIRE_LOOP(*chain.back());
    const std::string source = dir.read("fw.bin");
    const struct {
        size_t links;
        const char* refusal;
    } cases[] = {{255, "Output file is the source file"}, {256, "Output file may be the source file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links);
        const std::string& top = chain[c.links - 1]->path();
        const ToolResult result = dir.run({"-o", top, "fw.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport("fw.bin", top, 1000, c.refusal));
        EXPECT_TRUE(dir.read("fw.bin") == source);
    }
}

// A loop chain that cannot be followed to its end may rest on any file:
// with no node in /dev for the second link (an empty /dev in a mount
// namespace), an output with bytes in it is refused as possibly the
// source, the chain's own file among them; a new one is written. Needs
// root and loop devices.
TEST(ImageBuild, RefusesWhatMayBeTheSourceBehindAChainNotFollowed)
{
    ScratchDir dir;
    const std::string disk = scatteredBytes(4096);
    dir.write("disk.bin", disk);
    dir.write("other.img", "old");
    const LoopDevice inner(dir.path("disk.bin"));
    const LoopDevice outer(inner.path());
    if (outer.path().empty()) {
        GTEST_SKIP() << inner.refusal() << outer.refusal();
    }
    struct stat status {};
    ASSERT_EQ(stat(outer.path().c_str(), &status), 0);
    ASSERT_EQ(mknod(dir.path("outer").c_str(), S_IFBLK | 0600, status.st_rdev), 0) << std::strerror(errno);
    RunOptions withoutDev;
    withoutDev.withoutDev = true;
    for (const std::string dst : {"disk.bin", "other.img"}) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, "outer"}, withoutDev);
        if (result.status == 126) {
            GTEST_SKIP() << "no mount namespace could be made";
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport("outer", dst, 4096, "Output file may be the source file"));
    }
    EXPECT_TRUE(dir.read("disk.bin") == disk);
    EXPECT_EQ(dir.read("other.img"), "old");
    const ToolResult fresh = dir.run({"-o", "new.img", "outer"}, withoutDev);
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_TRUE(dir.read("new.img") == imageOf(disk, wordSum(disk), headerSum(4096, wordSum(disk))));
}

// The image a source of these bytes gives.
std::string imageFor(const std::string& bytes)
{
    const uint32_t imageChecksum = wordSum(bytes);
    return imageOf(bytes, imageChecksum, headerSum(bytes.size(), imageChecksum));
}

// The source's size as the tool finds it: a device's too.
static int64_t sizeOf(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t end = fd == -1 ? -1 : lseek(fd, 0, SEEK_END);
    if (fd != -1) {
        close(fd);
    }
    return end;
}

// A file system rests on its device and on all under it: a partition's
// disk, a loop device's file, a btrfs file system's devices. Writing any
// of them destroys the source, whatever kind of device the kernel gives
// its files. A file on that file system is an output like any other, and so
// is the partition beside the source's. The other way round, with any of
// them as the source, a new or existing file in the file system is refused
// before it is made or opened for writing: no file is left in it, and an
// existing one keeps its bytes; the partition beside is apart from it.
// Needs root, loop devices, mkfs.ext4 and mkfs.btrfs.
TEST(ImageBuild, RefusesTheDiskThatHoldsTheSource)
{
    const struct {
        LoopFileSystem::Kind kind;
        const char* name;
    } kinds[] = {{LoopFileSystem::ext4WholeSeconds, "ext4"},
                 {LoopFileSystem::btrfs, "btrfs"},
                 {LoopFileSystem::ext4OnPartition, "ext4 on a partition"}};
    std::string skipped;
    int rowsRun = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        if (kind.kind == LoopFileSystem::btrfs && toolEmulator() != nullptr) {
            std::printf("btrfs skipped under %s, which passes no btrfs ioctl\n", toolEmulator());
            continue;
        }
        ScratchDir dir;
        const LoopFileSystem disk(kind.kind, dir.path("disk.img"), dir.path("mnt"));
        if (!disk.ready()) {
            std::printf("%s skipped: %s\n", kind.name, disk.refusal().c_str());
            skipped += std::string(kind.name) + ": " + disk.refusal() + "; ";
            continue;
        }
        ++rowsRun;
        const std::string source = patternSource(1000);
        dir.write("mnt/src.bin", source);
        struct stat before {};
        ASSERT_EQ(stat(dir.path("disk.img").c_str(), &before), 0);
        const std::string head = dir.read("disk.img").substr(0, 4096);

        std::vector<std::string> outputs = {"disk.img", disk.loopPath()};
        if (kind.kind == LoopFileSystem::ext4OnPartition) {
            outputs.push_back("disk.img.p1");
        }
        for (const std::string& dst : outputs) {
            SCOPED_TRACE(dst);
            const ToolResult result = dir.run({"-o", dst, "mnt/src.bin"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refusedReport("mnt/src.bin", dst, 1000));
            EXPECT_TRUE(dir.read("mnt/src.bin") == source);
            struct stat after {};
            ASSERT_EQ(stat(dir.path("disk.img").c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_TRUE(dir.read("disk.img").substr(0, 4096) == head);
        }
        // A loop device over the source is the file's bytes too: the disk
        // under the file's file system holds them.
        const LoopDevice overSource(dir.path("mnt/src.bin"));
        REQUIRE_LOOP(overSource);
        for (const std::string& dst : {std::string("disk.img"), disk.loopPath()}) {
            SCOPED_TRACE(dst + " from the loop device over the source");
            const ToolResult result = dir.run({"-o", dst, overSource.path()});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refusedReport(overSource.path(), dst, 512));
            EXPECT_TRUE(dir.read("disk.img").substr(0, 4096) == head);
        }
        // A file with bytes in it elsewhere is apart from all of it: every
        // device under the file system is found, and none is the file's.
        dir.write("kept.img", kKeep);
        const ToolResult apart = dir.run({"-o", "kept.img", "mnt/src.bin"});
        EXPECT_EQ(apart.status, 0) << apart.out;
        const ToolResult beside = dir.run({"-o", "mnt/out.img", "mnt/src.bin"});
        EXPECT_EQ(beside.status, 0) << beside.out;
        EXPECT_TRUE(dir.read("mnt/out.img") ==
                    imageOf(source, wordSum(source), headerSum(1000, wordSum(source))));
        // The partition beside the source's is another range of the disk:
        // the in-field update of a card's boot partition.
        if (kind.kind == LoopFileSystem::ext4OnPartition) {
            const ToolResult sibling = dir.run({"-o", "disk.img.p2", "mnt/src.bin"});
            EXPECT_EQ(sibling.status, 0) << sibling.out;
            EXPECT_TRUE(dir.read("disk.img.p2").substr(0, 1512) ==
                        imageOf(source, wordSum(source), headerSum(1000, wordSum(source))));
        }

        // The other way round: the output in the file system.
        dir.write("mnt/kept.img", kKeep);
        std::vector<std::string> sources = {"disk.img", disk.loopPath()};
        if (kind.kind == LoopFileSystem::ext4OnPartition) {
            sources.push_back(disk.partitionPath(1));
        }
        for (const std::string& src : sources) {
            for (const char* dst : {"mnt/new.img", "mnt/kept.img"}) {
                SCOPED_TRACE(src + " into " + dst);
                const ToolResult result = dir.run({"-o", dst, src});
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.out, refusedReport(src, dst, sizeOf(src[0] == '/' ? src : dir.path(src))));
                EXPECT_FALSE(dir.exists("mnt/new.img"));
                EXPECT_EQ(dir.read("mnt/kept.img"), kKeep);
            }
        }
        // The other partition is written from, though its 8 MiB do not fit
        // in the first one's file system.
        if (kind.kind == LoopFileSystem::ext4OnPartition) {
            const std::string second = disk.partitionPath(2);
            const std::string bytes = readFront(dir, second, static_cast<size_t>(sizeOf(second)));
            const uint32_t sum = wordSum(bytes);
            const ToolResult result = dir.run({"-o", "mnt/new.img", second});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, reportThrough(second, "mnt/new.img", static_cast<int64_t>(bytes.size()),
                                                sum, headerSum(bytes.size(), sum)) +
                                      "Output file write failed[error: No space left on device]\n");
        }
    }
    if (rowsRun == 0) {
        GTEST_SKIP() << skipped;
    }

    // File systems nested through loop devices: the source on one whose
    // image lies on another. The outer image and its device hold it too.
    ScratchDir dir;
    const LoopFileSystem outer(LoopFileSystem::ext4WholeSeconds, dir.path("outer.img"), dir.path("outer"));
    if (!outer.ready()) {
        GTEST_SKIP() << outer.refusal();
    }
    const LoopFileSystem inner(LoopFileSystem::ext4WholeSeconds, dir.path("outer/inner.img"),
                               dir.path("inner"));
    REQUIRE_FILE_SYSTEM(inner);
    dir.write("inner/src.bin", "abc");
    for (const std::string& dst : {std::string("outer.img"), outer.loopPath()}) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, "inner/src.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport("inner/src.bin", dst, 3));
        EXPECT_EQ(dir.read("inner/src.bin"), "abc");
    }
}

// A device too small for the image is refused before its first write, with
// the line that write would have given, and keeps its old image; one that
// holds the image exactly takes it. Needs root and a loop device.
TEST(ImageBuild, RefusesADeviceTooSmallForTheImage)
{
    for (const size_t size : {size_t{3584}, size_t{3585}}) {
        SCOPED_TRACE(size);
        ScratchDir dir;
        const std::string old(4096, 'o');
        dir.write("card.img", old);
        const LoopDevice card(dir.path("card.img"));
        REQUIRE_LOOP(card);
        const std::string source = patternSource(size);
        dir.write("fw.bin", source);
        const ToolResult result = dir.run({"-o", card.path(), "fw.bin"});
        const uint32_t imageChecksum = wordSum(source);
        const uint32_t headerChecksum = headerSum(size, imageChecksum);
        const std::string image = imageOf(source, imageChecksum, headerChecksum);
        if (size + 512 <= old.size()) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_TRUE(dir.read("card.img") == image);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, reportThrough("fw.bin", card.path(), static_cast<int64_t>(size),
                                                imageChecksum, headerChecksum) +
                                      "Output file write failed[error: No space left on device]\n");
            EXPECT_TRUE(dir.read("card.img") == old);
        }
    }
}

// A device of 4096-byte logical blocks is read back in whole blocks of its
// own, past the page cache: an image that ends inside its last block is
// built, and the rest of that block keeps what it held. Needs root and a
// loop device.
TEST(ImageBuild, ADeviceOfLargeBlocksIsReadBackInItsOwnBlocks)
{
    ScratchDir dir;
    const std::string old(3 * 4096, 'o');
    dir.write("card.img", old);
    const LoopDevice card(dir.path("card.img"));
    REQUIRE_LOOP(card);
    const int fd = open(card.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    const bool large = ioctl(fd, LOOP_SET_BLOCK_SIZE, 4096UL) == 0;
    close(fd);
    if (!large) {
        GTEST_SKIP() << "the loop driver refused 4096-byte blocks: " << std::strerror(errno);
    }
    const std::string source = patternSource(5000);
    dir.write("fw.bin", source);
    const ToolResult result = dir.run({"-o", card.path(), "fw.bin"});
    // The device goes back to the next test as it came.
    const int again = open(card.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(again, -1);
    EXPECT_EQ(ioctl(again, LOOP_SET_BLOCK_SIZE, 512UL), 0) << std::strerror(errno);
    close(again);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string image = imageOf(source, wordSum(source), headerSum(5000, wordSum(source)));
    EXPECT_TRUE(dir.read("card.img") == image + old.substr(image.size()));
}

// Without /sys, nothing can be known of what lies below or above a device,
// and bootblock(1) says what goes unrecognised then: a device output that
// the source is nowhere near is still written. Needs root and a loop
// device.
TEST(ImageBuild, ADeviceOutputIsWrittenWithoutSys)
{
    ScratchDir dir;
    dir.write("card.img", std::string(4096, 'o'));
    const LoopDevice card(dir.path("card.img"));
    REQUIRE_LOOP(card);
    const std::string source = patternSource(1000);
    dir.write("fw.bin", source);
    RunOptions withoutSys;
    withoutSys.withoutSys = true;
    const ToolResult result = dir.run({"-o", card.path(), "fw.bin"}, withoutSys);
    if (result.status == 126) {
        GTEST_SKIP() << "no mount namespace of the tool's own";
    }
    const uint32_t imageChecksum = wordSum(source);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out,
              fullReport("fw.bin", card.path(), 1000, imageChecksum, headerSum(1000, imageChecksum)));
    const std::string image = imageOf(source, imageChecksum, headerSum(1000, imageChecksum));
    EXPECT_TRUE(dir.read("card.img").substr(0, image.size()) == image);
}

// A loop device that nothing is bound to reads as empty: as the source it
// gives the block alone to a file with bytes in it, which it is no part
// of, and only its own node is the source. Needs root and a free loop
// device.
TEST(ImageBuild, AnUnboundLoopDeviceIsAnEmptySource)
{
    ScratchDir dir;
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control == -1 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (control != -1) {
        close(control);
    }
    if (number < 0) {
        GTEST_SKIP() << "no free loop device: " << std::strerror(errno);
    }
    const std::string unbound = "/dev/loop" + std::to_string(number);
    dir.write("kept.img", kKeep);
    const ToolResult apart = dir.run({"-o", "kept.img", unbound});
    if (sizeOf(unbound) != 0) {
        GTEST_SKIP() << unbound << " was bound meanwhile";
    }
    EXPECT_EQ(apart.status, 0) << apart.out;
    EXPECT_EQ(apart.out, fullReport(unbound, "kept.img", 0, 0, headerSum(0, 0)));
    EXPECT_TRUE(dir.read("kept.img") == imageFor(""));
    const ToolResult itself = dir.run({"-o", unbound, unbound});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(itself.out, refusedReport(unbound, unbound, 0));
}

// A whole disk that is no loop device, as an SD card's or a USB reader's
// is: a zram disk, whose bytes lie nowhere else. Written as an output when
// the source is a file; as the source, it is its own output and a loop
// device's over it, and apart from a file. Needs root and the zram module.
TEST(ImageBuild, AWholeDiskThatIsNoLoopDeviceIsJudgedByItself)
{
    ScratchDir dir;
    constexpr size_t kDisk = 65536;
    const ZramDisk card(kDisk);
    REQUIRE_LOOP(card);
    const std::string source = patternSource(1000);
    dir.write("fw.bin", source);
    const ToolResult written = dir.run({"-o", card.path(), "fw.bin"});
    EXPECT_EQ(written.status, 0) << written.out;
    EXPECT_EQ(written.out,
              fullReport("fw.bin", card.path(), 1000, wordSum(source), headerSum(1000, wordSum(source))));
    const std::string disk = readFront(dir, card.path(), kDisk);
    EXPECT_TRUE(disk == imageFor(source) + std::string(kDisk - imageFor(source).size(), '\0'));

    const LoopDevice overCard(card.path());
    REQUIRE_LOOP(overCard);
    for (const std::string& dst : {card.path(), overCard.path()}) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, card.path()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport(card.path(), dst, kDisk));
    }
    EXPECT_TRUE(readFront(dir, card.path(), kDisk) == disk);
    dir.write("kept.img", kKeep);
    const ToolResult apart = dir.run({"-o", "kept.img", card.path()});
    EXPECT_EQ(apart.status, 0) << apart.out;
    EXPECT_TRUE(dir.read("kept.img") == imageFor(disk));
}

// A device output that cannot be opened, or not for writing, is left as
// it is: a node this user may not open, or may read but not write, with
// the open's own error; a device the kernel keeps read-only opens, and
// refuses the first write. Needs root, loop devices and another user.
TEST(ImageBuild, ADeviceThatCannotBeOpenedForWritingIsLeftAsItIs)
{
    ScratchDir dir;
    const std::string old(4096, 'o');
    dir.write("card.img", old);
    dir.write("fw.bin", "abc");
    const LoopDevice card(dir.path("card.img"));
    REQUIRE_LOOP(card);
    struct stat device {};
    ASSERT_EQ(stat(card.path().c_str(), &device), 0);
    ASSERT_EQ(chmod(dir.outside("").c_str(), 0711), 0);
    // Nodes of the same device with the modes wanted, beside the source.
    for (const char* node : {"closed", "readable"}) {
        if (mknod(dir.path(node).c_str(), S_IFBLK | 0600, device.st_rdev) != 0) {
            GTEST_SKIP() << "mknod refused: " << std::strerror(errno);
        }
    }
    ASSERT_EQ(chmod(dir.path("readable").c_str(), 0604), 0);
    // Another device, bound read-only as losetup -r binds it.
    dir.write("ro.img", old);
    const LoopDevice readOnly(dir.path("ro.img"), false, -1, 0, 0, true);
    REQUIRE_LOOP(readOnly);
    RunOptions asNobody;
    asNobody.user = 65534;
    const std::string readOnlyReport = reportThrough("fw.bin", readOnly.path(), 3, 0, headerSum(3, 0)) +
                                       "Output file write failed[error: Operation not permitted]\n";
    const struct {
        std::string dst;
        RunOptions options;
        std::string out;
    } cases[] = {
        {"closed", asNobody,
         reportHead("fw.bin", "closed") +
             "Input file size: 3\nCannot create output file: closed  [error: Permission denied]\n"},
        {"readable", asNobody,
         reportHead("fw.bin", "readable") +
             "Input file size: 3\nCannot create output file: readable  [error: Permission denied]\n"},
        {readOnly.path(), RunOptions{}, readOnlyReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst);
        const ToolResult result = dir.run({"-o", c.dst, "fw.bin"}, c.options);
        if (result.status == 126) {
            GTEST_SKIP() << "cannot run as another user";
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(dir.read("card.img") == old);
        EXPECT_TRUE(dir.read("ro.img") == old);
    }
}

// A file system mounted straight from a file, with no loop device between
// (erofs, from Linux 6.12): the file is the storage under it, as mountinfo
// names it. As root, the kernel's hold on the file would refuse it as in
// use anyway; as another user, for whom no lease can be had, only the walk
// finds it. Needs root, mkfs.erofs (Debian's erofs-utils) and a kernel
// that mounts erofs from a file.
TEST(ImageBuild, RefusesTheFileAFileSystemIsMountedFrom)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.path("tree").c_str(), 0755), 0);
    dir.write("tree/src.bin", patternSource(1000));
    if (!succeeds({"mkfs.erofs", "--quiet", dir.path("e.img"), dir.path("tree")})) {
        GTEST_SKIP() << "mkfs.erofs failed or is missing (Debian's erofs-utils)";
    }
    const Mount mounted(dir.path("m"), "erofs", dir.path("e.img"), "");
    if (!mounted.mounted()) {
        GTEST_SKIP() << "no erofs mounted from a file here: " << mounted.refusal();
    }
    const std::string image = dir.read("e.img");
    ASSERT_EQ(chmod(dir.outside("").c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.path("e.img").c_str(), 0666), 0);
    RunOptions asRoot;
    RunOptions asNobody;
    asNobody.user = 65534;
    for (const RunOptions& options : {asRoot, asNobody}) {
        SCOPED_TRACE(options.user == 65534 ? "as nobody" : "as root");
        const ToolResult result = dir.run({"-o", "e.img", "m/src.bin"}, options);
        if (result.status == 126) {
            GTEST_SKIP() << "cannot run as another user";
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport("m/src.bin", "e.img", 1000));
        EXPECT_TRUE(dir.read("e.img") == image);
    }
}

// A character device and a loop device may share a number: /dev/vcsa1 is
// character 7:129, as the loop device 129 is block 7:129. A character
// device is no loop device, and has nothing behind it: it builds into the
// loop device. (The loop device's file is held open by the driver, and so
// is refused as in use.) Needs root, a console device and a loop device.
TEST(ImageBuild, ACharacterDeviceIsNotTheLoopDeviceOfItsNumber)
{
    ScratchDir dir;
    dir.write("disk.bin", std::string(65536, '\0'));
    const LoopDevice loop(dir.path("disk.bin"), false, 129);
    if (loop.path() != "/dev/loop129") {
        GTEST_SKIP() << "the loop device 129 cannot be had: " << loop.refusal();
    }
    if (mknod(dir.path("vcsa").c_str(), S_IFCHR | 0600, makedev(7, 129)) != 0) {
        GTEST_SKIP() << "mknod refused: " << std::strerror(errno);
    }
    const std::string screen = dir.read("vcsa");
    if (screen.empty()) {
        GTEST_SKIP() << "the console device 7:129 gives nothing here";
    }
    const uint32_t imageChecksum = wordSum(screen);
    const std::string image = imageOf(screen, imageChecksum, headerSum(screen.size(), imageChecksum));
    const ToolResult result = dir.run({"-o", loop.path(), "vcsa"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, fullReport("vcsa", loop.path(), static_cast<int64_t>(screen.size()), imageChecksum,
                                     headerSum(screen.size(), imageChecksum)));
    EXPECT_TRUE(dir.read("disk.bin").substr(0, image.size()) == image);
}

// A disk in use is the kernel's to refuse: a mounted partition, and the
// disk that holds it, from a source elsewhere; then, unmounted, one
// partition as the source against its disk, either way round, and a
// partition against another, which is an output like any other. Needs
// root, loop devices and mkfs.ext4.
TEST(ImageBuild, RefusesADiskInUse)
{
    ScratchDir dir;
    LoopFileSystem disk(LoopFileSystem::ext4OnPartition, dir.path("disk.img"), dir.path("mnt"));
    if (!disk.ready()) {
        GTEST_SKIP() << disk.refusal();
    }
    const std::string firmware = patternSource(1000);
    dir.write("fw.bin", firmware);
    const std::string image = dir.read("disk.img");
    const std::string busy = "  [error: Device or resource busy]\n";
    const std::string disk0 = disk.loopPath();
    const std::string p1 = dir.path("disk.img.p1");
    const std::string p2 = dir.path("disk.img.p2");
    const std::string inUse[] = {disk0, p1};
    for (const std::string& dst : inUse) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, "fw.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportHead("fw.bin", dst) + "Input file size: 1000\n" +
                                  "Cannot create output file: " + dst + busy);
        EXPECT_TRUE(dir.read("disk.img") == image);
    }

    disk.unmount();
    const std::string unmounted = dir.read("disk.img");
    // The disk is 16 MiB, p2 8 MiB.
    const struct {
        std::string dst;
        std::string src;
        int size;
    } parts[] = {{disk0, p2, 8 << 20}, {p2, disk0, 16 << 20}, {p1, disk0, 16 << 20}};
    for (const auto& c : parts) {
        SCOPED_TRACE(c.dst + " from " + c.src);
        const ToolResult result = dir.run({"-o", c.dst, c.src});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport(c.src, c.dst, c.size));
        EXPECT_TRUE(dir.read("disk.img") == unmounted);
    }
    const ToolResult across = dir.run({"-o", p2, p1});
    EXPECT_EQ(across.status, 0) << across.out;
    EXPECT_EQ(dir.read("disk.img").substr(16384 * 512 + 512, 4096), unmounted.substr(2048 * 512, 4096));
}

// What a write from the start would change of the storage at path: its
// size, and its first 1024 bytes, which a mounted ext4 never writes (its
// journal may rewrite any other block at any time).
std::string sizeAndHead(const ScratchDir& dir, const std::string& path)
{
    struct stat status {};
    const std::string whole = path[0] == '/' ? path : dir.path(path);
    if (stat(whole.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + whole);
    }
    return std::to_string(status.st_size) + ":" + readFront(dir, path, 1024);
}

// A device node's own file system holds none of the device's bytes: a
// node made on a btrfs whose devices sysfs cannot list (an empty folder
// over /sys/fs/btrfs, in a mount namespace of the tool's) is the device
// alone, and a file with bytes elsewhere is apart from it. Needs root, a
// loop device and mkfs.btrfs.
TEST(ImageBuild, ADeviceNodeOnBtrfsIsTheDeviceAlone)
{
    if (toolEmulator() != nullptr) {
        GTEST_SKIP() << "btrfs ioctls do not pass through " << toolEmulator();
    }
    ScratchDir dir;
    const LoopFileSystem disk(LoopFileSystem::btrfs, dir.path("disk.img"), dir.path("mnt"));
    REQUIRE_FILE_SYSTEM(disk);
    const std::string source = patternSource(4096);
    dir.write("fw.bin", source);
    const LoopDevice loop(dir.path("fw.bin"));
    REQUIRE_LOOP(loop);
    struct stat node {};
    ASSERT_EQ(stat(loop.path().c_str(), &node), 0);
    ASSERT_EQ(mknod(dir.path("mnt/node").c_str(), S_IFBLK | 0600, node.st_rdev), 0) << std::strerror(errno);
    dir.write("kept.img", kKeep);
    ASSERT_EQ(mkdir(dir.outside("empty").c_str(), 0755), 0);
    RunOptions options;
    options.binds = {{dir.outside("empty"), "/sys/fs/btrfs"}};
    const ToolResult result = dir.run({"-o", "kept.img", "mnt/node"}, options);
    if (result.status == 126) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(dir.read("kept.img") == imageFor(source));
}

// A loop device's file on btrfs is found by the name sysfs gives, to ask
// its file system for its devices, and the name counts only where it leads
// to the file the driver holds, file system and inode both: a name of a
// file on another btrfs with the same inode number is not it, and the
// device under the true one may then hold the source. Needs root, for a
// mount namespace of the tool's own, loop devices and mkfs.btrfs.
TEST(ImageBuild, ALoopFilesNameCountsOnlyForItsOwnFileSystemAndInode)
{
    if (toolEmulator() != nullptr) {
        GTEST_SKIP() << "btrfs ioctls do not pass through " << toolEmulator();
    }
    ScratchDir dir;
    const LoopFileSystem holding(LoopFileSystem::btrfs, dir.path("one.img"), dir.path("one"));
    const LoopFileSystem other(LoopFileSystem::btrfs, dir.path("two.img"), dir.path("two"));
    REQUIRE_FILE_SYSTEM(holding);
    REQUIRE_FILE_SYSTEM(other);
    dir.write("one/fw.bin", patternSource(4096));
    dir.write("two/decoy.bin", patternSource(4096));
    struct stat file {
    }, decoy{};
    ASSERT_EQ(stat(dir.path("one/fw.bin").c_str(), &file), 0);
    ASSERT_EQ(stat(dir.path("two/decoy.bin").c_str(), &decoy), 0);
    if (file.st_ino != decoy.st_ino) {
        GTEST_SKIP() << "the two file systems numbered their first files apart";
    }
    const LoopDevice loop(dir.path("one/fw.bin"));
    REQUIRE_LOOP(loop);
    const std::string dst = holding.loopPath();
    const ToolResult truth = dir.run({"-o", dst, loop.path()});
    EXPECT_EQ(truth.status, 1);
    EXPECT_EQ(truth.out, refusedReport(loop.path(), dst, 4096));

    char named[4096];
    const std::string sysfs = "/sys/block/" + loop.path().substr(5) + "/loop/backing_file";
    ASSERT_NE(realpath(sysfs.c_str(), named), nullptr) << sysfs;
    dir.write("../name", dir.path("two/decoy.bin") + "\n");
    RunOptions options;
    options.binds = {{dir.outside("name"), named}};
    const ToolResult misled = dir.run({"-o", dst, loop.path()}, options);
    if (misled.status == 126) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
    EXPECT_EQ(misled.status, 1);
    EXPECT_EQ(misled.out, refusedReport(loop.path(), dst, 4096, "Output file may be the source file"));
}

// Partitions and loop devices are ranges of what lies below them, and the
// ranges compose down a chain: a loop device over a partition is a range
// of the partition's disk, and so is a partition of that loop device. Two
// names overlap where their ranges meet; those that do not meet are apart,
// and are written. Needs root and loop devices.
TEST(ImageBuild, RangesOfOneDiskOverlapOnlyWhereTheyMeet)
{
    constexpr unsigned int kMiB = 1 << 20;
    ScratchDir dir;
    const std::string bytes = scatteredBytes(16 * kMiB);
    dir.write("disk.img", bytes);
    // p1 over 1 to 7 MiB of the disk, p2 over 8 to 16.
    const LoopDevice disk(dir.path("disk.img"), true, 10);
    if (disk.path().empty()) {
        GTEST_SKIP() << disk.refusal();
    }
    if (!addPartition(disk.path(), 1, 2048, 12288, dir.path("p1")) ||
        !addPartition(disk.path(), 2, 16384, 16384, dir.path("p2"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << disk.path();
    }
    // A loop device over p1, with a partition of its own over 2 to 4 MiB of
    // the disk; loop devices over 3 to 3.5 MiB, inside p1, and over 7 to
    // 8, between p1 and p2.
    const LoopDevice overP1(dir.path("p1"), true);
    const LoopDevice inside(disk.path(), false, -1, 3 * kMiB, kMiB / 2);
    const LoopDevice beside(disk.path(), false, -1, 7 * kMiB, kMiB);
    const LoopDevice overFile(dir.path("disk.img"), false, -1, 8 * kMiB, 8 * kMiB);
    REQUIRE_LOOP(overP1);
    REQUIRE_LOOP(overFile);
    REQUIRE_LOOP(inside);
    REQUIRE_LOOP(beside);
    ASSERT_TRUE(addPartition(overP1.path(), 1, 2048, 4096, dir.path("inner"))) << overP1.path();

    // A second node of p1, made with mknod, is p1 all the same.
    struct stat p1Status {};
    ASSERT_EQ(stat(dir.path("p1").c_str(), &p1Status), 0);
    ASSERT_EQ(mknod(dir.path("p1again").c_str(), S_IFBLK | 0600, p1Status.st_rdev), 0)
        << std::strerror(errno);

    const struct {
        std::string dst;
        std::string src;
        unsigned int size;
    } overlapping[] = {
        {"p1again", overP1.path(), 6 * kMiB},   {"p1again", "inner", 2 * kMiB},
        {disk.path(), overP1.path(), 6 * kMiB}, {overP1.path(), disk.path(), 16 * kMiB},
        {disk.path(), "inner", 2 * kMiB},       {"p1", "inner", 2 * kMiB},
        {"p1", inside.path(), kMiB / 2},        {inside.path(), "p1", 6 * kMiB},
        {"disk.img", inside.path(), kMiB / 2},
    };
    for (const auto& c : overlapping) {
        SCOPED_TRACE(c.dst + " from " + c.src);
        const ToolResult result = dir.run({"-o", c.dst, c.src});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport(c.src, c.dst, c.size));
        EXPECT_TRUE(dir.read("disk.img") == bytes);
    }
    // Each output lies beside its source; the image is of the source as the
    // rows before left it.
    const struct {
        std::string dst;
        std::string src;
        unsigned int size;
    } apart[] = {
        {"p1", beside.path(), kMiB},
        {"p2", beside.path(), kMiB},
        {beside.path(), inside.path(), kMiB / 2},
        // The run's own hold on a partition source is no use of its disk.
        {"p2", "p1", 6 * kMiB},
        {overFile.path(), "p1", 6 * kMiB},
    };
    for (const auto& c : apart) {
        SCOPED_TRACE(c.dst + " from " + c.src);
        const std::string image = imageFor(readFront(dir, c.src, c.size));
        const ToolResult result = dir.run({"-o", c.dst, c.src});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(readFront(dir, c.dst, image.size()) == image);
    }
}

// A btrfs RAID1 over both partitions of one disk holds the source in two
// ranges of that disk: a loop device over either is the source, however
// far the second lies from the first, and one over the disk where neither
// lies is apart. Needs root, loop devices and mkfs.btrfs.
TEST(ImageBuild, ABtrfsOverTwoPartitionsOfOneDiskLiesInBoth)
{
    if (toolEmulator() != nullptr) {
        GTEST_SKIP() << "btrfs ioctls do not pass through " << toolEmulator();
    }
    constexpr unsigned long long kMiB = 1 << 20;
    ScratchDir dir;
    dir.write("disk.img", "");
    ASSERT_EQ(truncate(dir.path("disk.img").c_str(), off_t{260} << 20), 0);
    // p1 over 1 to 129 MiB of the disk, p2 over 129 to 257.
    const LoopDevice disk(dir.path("disk.img"), true);
    REQUIRE_LOOP(disk);
    if (!addPartition(disk.path(), 1, 2048, 262144, dir.path("p1")) ||
        !addPartition(disk.path(), 2, 264192, 262144, dir.path("p2"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << disk.path();
    }
    if (!succeeds({"mkfs.btrfs", "-q", "-f", "-d", "raid1", "-m", "raid1", dir.path("p1"), dir.path("p2")})) {
        GTEST_SKIP() << "mkfs.btrfs failed or is missing (Debian's btrfs-progs)";
    }
    const Mount both(dir.path("mnt"), "btrfs", dir.path("p1"), "");
    ASSERT_TRUE(both.mounted()) << both.refusal();
    dir.write("mnt/fw.bin", "abc");
    const LoopDevice inP1(disk.path(), false, -1, 64 * kMiB, kMiB);
    const LoopDevice inP2(disk.path(), false, -1, 200 * kMiB, kMiB);
    const LoopDevice pastBoth(disk.path(), false, -1, 257 * kMiB, kMiB);
    REQUIRE_LOOP(inP1);
    REQUIRE_LOOP(inP2);
    REQUIRE_LOOP(pastBoth);
    const std::string front = readFront(dir, "disk.img", 1024);
    for (const std::string& dst : {inP2.path(), inP1.path(), std::string("disk.img")}) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, "mnt/fw.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refusedReport("mnt/fw.bin", dst, 3));
    }
    EXPECT_TRUE(readFront(dir, "disk.img", 1024) == front);
    const ToolResult apart = dir.run({"-o", pastBoth.path(), "mnt/fw.bin"});
    EXPECT_EQ(apart.status, 0) << apart.out;
    EXPECT_TRUE(readFront(dir, pastBoth.path(), kAbcImage.size()) == kAbcImage);
}

// Removes a swap when the object goes.
struct ActiveSwap {
    std::string device;
    ~ActiveSwap()
    {
        if (!device.empty()) {
            succeeds({"swapoff", device});
        }
    }
};

// Storage that another program or the kernel holds is never overwritten,
// though it is not the source: a file system's image mounted through a
// loop device (read-write, read-only, or named by a link), a disk image
// one of whose partitions is mounted, a swap's file, an idle loop device's
// file, a FUSE daemon's image, and a loop device on which another loop
// device in use rests, also for a user who may not open the loop devices.
// A loop device that an idle one rests on is written.
// Needs root, loop devices and mkfs.ext4; swap and fusefat where they can
// be had.
TEST(ImageBuild, RefusesStorageInUse)
{
    ScratchDir dir;
    dir.write("fw.bin", "abc");
    LoopFileSystem mounted(LoopFileSystem::ext4WholeSeconds, dir.path("other.img"), dir.path("mnt"));
    if (!mounted.ready()) {
        GTEST_SKIP() << mounted.refusal();
    }
    ASSERT_EQ(symlink("other.img", dir.path("other.link").c_str()), 0);
    const LoopFileSystem parted(LoopFileSystem::ext4OnPartition, dir.path("disk.img"), dir.path("pmnt"));
    REQUIRE_FILE_SYSTEM(parted);
    // A file system on a loop device over a loop device: the upper one is
    // mounted, and the kernel claims it alone.
    LoopFileSystem lower(LoopFileSystem::ext4WholeSeconds, dir.path("lower.img"), dir.path("lmnt"));
    REQUIRE_FILE_SYSTEM(lower);
    lower.unmount();
    const LoopDevice upper(lower.loopPath());
    REQUIRE_LOOP(upper);
    const Mount upperMount(dir.path("umnt"), "ext4", upper.path(), "");
    ASSERT_TRUE(upperMount.mounted()) << upperMount.refusal();
    dir.write("idle.img", std::string(65536, 'i'));
    const LoopDevice idle(dir.path("idle.img"));
    const LoopDevice idleOverIdle(idle.path());
    REQUIRE_LOOP(idle);
    REQUIRE_LOOP(idleOverIdle);

    // Idle loop devices beside storage in use, over the same bytes: one over
    // the disk inside its mounted first partition, and one over a device
    // that this test holds for itself. One inside the second partition,
    // which nothing uses, is apart.
    constexpr unsigned long long kSector = 512;
    const LoopDevice insideMounted(parted.loopPath(), false, -1, (2048 + 4096) * kSector, 1 << 20);
    const LoopDevice insideFree(parted.loopPath(), false, -1, (16384 + 4096) * kSector, 1 << 20);
    dir.write("held.img", std::string(65536, 'h'));
    const LoopDevice heldDevice(dir.path("held.img"));
    REQUIRE_LOOP(heldDevice);
    const LoopDevice overHeld(heldDevice.path());
    REQUIRE_LOOP(insideMounted);
    REQUIRE_LOOP(insideFree);
    REQUIRE_LOOP(overHeld);
    const int holder = open(heldDevice.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_NE(holder, -1) << std::strerror(errno);

    std::vector<std::string> inUse = {"other.img",      "other.link",         "disk.img",     "idle.img",
                                      lower.loopPath(), insideMounted.path(), overHeld.path()};
    dir.write("swap.img", std::string(1 << 20, '\0'));
    const LoopDevice swapLoop(dir.path("swap.img"));
    ActiveSwap swap;
    if (!swapLoop.path().empty() && succeeds({"mkswap", swapLoop.path()}) &&
        succeeds({"swapon", swapLoop.path()})) {
        swap.device = swapLoop.path();
        inUse.emplace_back("swap.img");
    } else {
        std::printf("the swap row skipped: no swap on a loop device here\n");
    }
    ASSERT_EQ(mkdir(dir.path("fat").c_str(), 0755), 0);
    const FuseFatDisk fat(dir.path("fat.img"), dir.path("fat"));
    if (!fat.ready()) {
        std::printf("the FUSE row skipped: %s\n", fat.refusal().c_str());
    }
    const std::string busy = "  [error: Device or resource busy]\n";
    const auto expectBusy = [&](const std::string& dst, const ToolResult& result) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportHead("fw.bin", dst) + "Input file size: 3\n" +
                                  "Cannot create output file: " + dst + busy);
    };
    for (const std::string& dst : inUse) {
        SCOPED_TRACE(dst);
        const std::string before = sizeAndHead(dir, dst);
        expectBusy(dst, dir.run({"-o", dst, "fw.bin"}));
        EXPECT_TRUE(sizeAndHead(dir, dst) == before);
    }
    // A read lease that another program keeps on a file, as a file server
    // does, is not broken by the look at it: the file is refused as held,
    // at once, and the lease stands.
    {
        SCOPED_TRACE("leased.img");
        dir.write("leased.img", kKeep);
        const int leased = open(dir.path("leased.img").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(leased, -1);
        ASSERT_EQ(fcntl(leased, F_SETSIG, SIGURG), 0);
        ASSERT_EQ(fcntl(leased, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
        expectBusy("leased.img", dir.run({"-o", "leased.img", "fw.bin"}));
        EXPECT_EQ(fcntl(leased, F_GETLEASE), F_RDLCK);
        EXPECT_EQ(dir.read("leased.img"), kKeep);
        close(leased);
    }
    // The daemon holds its image open, and the source is on it.
    if (fat.ready()) {
        SCOPED_TRACE("fat.img");
        dir.write("fat/fw.bin", "abc");
        const std::string before = sizeAndHead(dir, "fat.img");
        const ToolResult result = dir.run({"-o", "fat.img", "fat/fw.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportHead("fat/fw.bin", "fat.img") + "Input file size: 3\n" +
                                  "Cannot create output file: fat.img" + busy);
        EXPECT_TRUE(sizeAndHead(dir, "fat.img") == before);
    }
    {
        SCOPED_TRACE("other.img mounted read-only");
        ASSERT_TRUE(mounted.makeReadOnly()) << mounted.refusal();
        const std::string before = sizeAndHead(dir, "other.img");
        expectBusy("other.img", dir.run({"-o", "other.img", "fw.bin"}));
        EXPECT_TRUE(sizeAndHead(dir, "other.img") == before);
    }
    // Where no lease can be had, the loop driver is asked of each device.
    if (toolEmulator() == nullptr) {
        SCOPED_TRACE("no lease");
        dir.write("src.bin", "abc");
        expectBusy("other.img", runWithFaults(dir, "setlease:1:errno:EACCES", {"-o", "other.img", "fw.bin"}));
        const ToolResult free = runWithFaults(dir, "setlease:1:errno:EINVAL", {"-o", "free.img", "fw.bin"});
        EXPECT_EQ(free.status, 0) << free.out;
        EXPECT_EQ(dir.read("free.img"), kAbcImage);
    }
    // A user who may not open the loop devices' nodes, writing files that
    // are not its own, so that no lease can be had: sysfs tells what each
    // loop device is bound to.
    {
        SCOPED_TRACE("as nobody");
        constexpr uid_t kNobody = 65534;
        RunOptions asNobody;
        asNobody.user = kNobody;
        // The name sysfs gives leads there for that user too.
        ASSERT_EQ(chmod(dir.outside("").c_str(), 0711), 0);
        dir.write("shared.img", kKeep);
        ASSERT_EQ(chmod(dir.path("shared.img").c_str(), 0666), 0);
        ASSERT_EQ(chmod(dir.path("idle.img").c_str(), 0666), 0);
        const ToolResult shared = dir.run({"-o", "shared.img", "fw.bin"}, asNobody);
        if (shared.status == 126) {
            GTEST_SKIP() << "cannot run as user " << kNobody;
        }
        EXPECT_EQ(shared.status, 0) << shared.out;
        EXPECT_EQ(dir.read("shared.img"), kAbcImage);
        const std::string before = dir.read("idle.img");
        expectBusy("idle.img", dir.run({"-o", "idle.img", "fw.bin"}, asNobody));
        EXPECT_TRUE(dir.read("idle.img") == before);
    }
    const ToolResult below = dir.run({"-o", idle.path(), "fw.bin"});
    EXPECT_EQ(below.status, 0) << below.out;
    EXPECT_EQ(dir.read("idle.img").substr(0, kAbcImage.size()), kAbcImage);
    const ToolResult apart = dir.run({"-o", insideFree.path(), "fw.bin"});
    EXPECT_EQ(apart.status, 0) << apart.out;
    close(holder);
}

// A source on an overlayfs lies in one of its layers: the image under
// them, and its loop device, are the source, whether the file is still in
// the lower layer or was copied up. Layers named by relative paths cannot
// be found, and leave an output with bytes in it refused as possibly the
// source. Needs root, a loop device, mkfs.ext4
// and overlayfs.
TEST(ImageBuild, RefusesTheImageUnderAnOverlaysLayers)
{
    ScratchDir dir;
    const LoopFileSystem layers(LoopFileSystem::ext4WholeSeconds, dir.path("layers.img"), dir.path("mnt"));
    if (!layers.ready()) {
        GTEST_SKIP() << layers.refusal();
    }
    for (const char* folder : {"mnt/lower", "mnt/upper", "mnt/work"}) {
        ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0);
    }
    dir.write("mnt/lower/fw.bin", "abc");
    const Mount overlay(dir.path("merged"), "overlay", "overlay",
                        "lowerdir=" + dir.path("mnt/lower") + ",upperdir=" + dir.path("mnt/upper") +
                            ",workdir=" + dir.path("mnt/work"));
    if (!overlay.mounted()) {
        GTEST_SKIP() << overlay.refusal();
    }
    dir.write("merged/copied.bin", "abc");
    const std::string image = sizeAndHead(dir, "layers.img");
    for (const std::string src : {"merged/fw.bin", "merged/copied.bin"}) {
        for (const std::string& dst : {std::string("layers.img"), layers.loopPath()}) {
            SCOPED_TRACE(dst + " from " + src);
            const ToolResult result = dir.run({"-o", dst, src});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refusedReport(src, dst, 3));
            EXPECT_TRUE(sizeAndHead(dir, "layers.img") == image);
        }
    }
    const ToolResult beside = dir.run({"-o", "merged/out.img", "merged/fw.bin"});
    EXPECT_EQ(beside.status, 0) << beside.out;
    EXPECT_EQ(dir.read("merged/out.img"), kAbcImage);

    // Layers named relative to where the overlay was mounted from: the
    // kernel shows them as they were given, and a folder of that name
    // where the tool runs is not the layer.
    for (const char* folder : {"mnt/lower2", "mnt/upper2", "mnt/work2", "lower2", "upper2"}) {
        ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0);
    }
    dir.write("mnt/lower2/fw.bin", "abc");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path("mnt").c_str()), 0);
    const Mount relative(dir.path("merged2"), "overlay", "overlay",
                         "lowerdir=lower2,upperdir=upper2,workdir=work2");
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(relative.mounted()) << relative.refusal();
    const ToolResult decoyed = dir.run({"-o", "layers.img", "merged2/fw.bin"});
    EXPECT_EQ(decoyed.status, 1);
    EXPECT_EQ(decoyed.out,
              refusedReport("merged2/fw.bin", "layers.img", 3, "Output file may be the source file"));
    EXPECT_TRUE(sizeAndHead(dir, "layers.img") == image);
    // A new output holds no file system, so its place is not asked about
    // at all: it is written, though the source's layers cannot be found.
    const ToolResult fresh = dir.run({"-o", "new.img", "merged2/fw.bin"});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_EQ(dir.read("new.img"), kAbcImage);

    // Layers on two file systems: a file then has its layer's device
    // number, which no mount in mountinfo has; the overlay is found by the
    // mount the file was reached through. An unrelated file is apart, and
    // the lower layer's image is still the source's.
    if (toolEmulator() != nullptr) {
        std::printf("layers on two file systems skipped under %s, which passes no mount ID through statx\n",
                    toolEmulator());
        return;
    }
    const Mount upperFileSystem(dir.path("tmp"), "tmpfs", "tmpfs", "size=1m");
    ASSERT_TRUE(upperFileSystem.mounted()) << upperFileSystem.refusal();
    for (const char* folder : {"mnt/lower3", "tmp/upper", "tmp/work"}) {
        ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0);
    }
    dir.write("mnt/lower3/fw.bin", "abc");
    const Mount twoFileSystems(dir.path("merged3"), "overlay", "overlay",
                               "lowerdir=" + dir.path("mnt/lower3") + ",upperdir=" + dir.path("tmp/upper") +
                                   ",workdir=" + dir.path("tmp/work"));
    ASSERT_TRUE(twoFileSystems.mounted()) << twoFileSystems.refusal();
    dir.write("kept.img", kKeep);
    const ToolResult unrelated = dir.run({"-o", "kept.img", "merged3/fw.bin"});
    EXPECT_EQ(unrelated.status, 0) << unrelated.out;
    EXPECT_EQ(dir.read("kept.img"), kAbcImage);
    const ToolResult lowerImage = dir.run({"-o", "layers.img", "merged3/fw.bin"});
    EXPECT_EQ(lowerImage.status, 1);
    EXPECT_EQ(lowerImage.out, refusedReport("merged3/fw.bin", "layers.img", 3));
    EXPECT_TRUE(sizeAndHead(dir, "layers.img") == image);
}

// Layers on three file systems, named as mount(2) and as the new mount
// calls give them: several lower layers, an upper one, data-only ones, and
// folders whose names hold a comma, a colon or a space. mountinfo shows
// each form its own way, and every layer's image is the source's wherever
// the file lies. Needs root, loop devices, mkfs.ext4 and overlayfs.
TEST(ImageBuild, FindsEveryLayerOfAnOverlayHoweverItWasNamed)
{
    ScratchDir dir;
    std::vector<std::unique_ptr<LoopFileSystem>> layers;
    for (const char* name : {"one", "two", "three"}) {
        layers.push_back(std::make_unique<LoopFileSystem>(
            LoopFileSystem::ext4WholeSeconds, dir.path(std::string(name) + ".img"), dir.path(name)));
        REQUIRE_FILE_SYSTEM(*layers.back());
    }
    for (const char* folder : {"one/a,b", "one/e f", "two/c:d", "two/g,h", "three/u,p", "three/w,k",
                               "three/u:p", "three/w:k", "three/data"}) {
        ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0) << folder;
    }
    dir.write("two/c:d/fw.bin", "abc");
    dir.write("two/g,h/fw.bin", "abc");
    dir.write("three/data/fw.bin", "abc");
    dir.write("kept.img", kKeep);
    const std::string one = dir.path("one/"), two = dir.path("two/"), three = dir.path("three/");
    // The source in the second lower layer, by mount(2)'s escapes.
    const Mount classic(dir.path("classic"), "overlay", "overlay",
                        "lowerdir=" + one + "a\\,b:" + two + "c\\:d,upperdir=" + three +
                            "u\\,p,workdir=" + three + "w\\,k");
    if (!classic.mounted()) {
        GTEST_SKIP() << classic.refusal();
    }
    // Each folder as it is: lower layers added one by one, no upper layer,
    // and the layers the last of the options.
    const std::vector<std::pair<std::string, std::string>> added = {
        {"lowerdir+", one + "e f"}, {"lowerdir+", two + "g,h"}, {"datadir+", three + "data"}};
    const Mount addedOneByOne(dir.path("added"), "overlay", added);
    // An upper layer with a colon in its name, the source copied up to it.
    const std::vector<std::pair<std::string, std::string>> upper = {
        {"lowerdir", one + "a,b"}, {"upperdir", three + "u:p"}, {"workdir", three + "w:k"}};
    const Mount upperLayer(dir.path("upper"), "overlay", upper);
    if (!addedOneByOne.mounted() || !upperLayer.mounted()) {
        GTEST_SKIP() << "no overlay through the new mount calls: " << addedOneByOne.refusal()
                     << upperLayer.refusal();
    }
    dir.write("upper/fw.bin", "abc");

    const std::vector<std::string> images = {"one.img", "two.img", "three.img"};
    std::vector<std::string> before;
    for (const std::string& image : images) {
        before.push_back(sizeAndHead(dir, image));
    }
    // Each source, and the images its overlay's layers lie on; the others
    // are mounted, and so busy.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"classic/fw.bin", "one.img two.img three.img"},
        {"added/fw.bin", "one.img two.img three.img"},
        {"upper/fw.bin", "one.img three.img"},
    };
    for (const auto& [src, under] : rows) {
        for (const std::string& dst : images) {
            SCOPED_TRACE(dst + " from " + src);
            const ToolResult result = dir.run({"-o", dst, src});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, under.find(dst) != std::string::npos
                                      ? refusedReport(src, dst, 3)
                                      : reportHead(src, dst) +
                                            "Input file size: 3\nCannot create output file: " + dst +
                                            "  [error: Device or resource busy]\n");
        }
        SCOPED_TRACE("kept.img from " + src);
        const ToolResult apart = dir.run({"-o", "kept.img", src});
        EXPECT_EQ(apart.status, 0) << apart.out;
        EXPECT_EQ(dir.read("kept.img"), kAbcImage);
        dir.write("kept.img", kKeep);
    }
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_TRUE(sizeAndHead(dir, images[i]) == before[i]) << images[i];
    }
}

// A loop device below another is opened by its name in /dev, and only when
// that name leads to it: here the lower device's name leads to another loop
// device, over another file, which must not pass for it. With no node of
// its own to be had, the chain cannot be followed, and the file below is
// refused as possibly the source. Needs root, for a mount namespace of the
// tool's own, and loop devices.
TEST(ImageBuild, ADeviceNameThatLeadsElsewhereIsNotBelieved)
{
    ScratchDir dir;
    const std::string disk = scatteredBytes(4096);
    dir.write("disk.bin", disk);
    dir.write("other.bin", patternSource(4096));
    const LoopDevice lower(dir.path("disk.bin"));
    const LoopDevice other(dir.path("other.bin"));
    if (lower.path().empty() || other.path().empty()) {
        GTEST_SKIP() << lower.refusal() << other.refusal();
    }
    const LoopDevice outer(lower.path());
    REQUIRE_LOOP(outer);
    struct stat otherStatus {};
    ASSERT_EQ(stat(other.path().c_str(), &otherStatus), 0);
    ASSERT_EQ(mknod(dir.path("othernode").c_str(), S_IFBLK | 0600, otherStatus.st_rdev), 0)
        << std::strerror(errno);
    RunOptions options;
    options.binds = {{dir.path("othernode"), lower.path()}};
    const ToolResult result = dir.run({"-o", "disk.bin", outer.path()}, options);
    if (result.status == 126) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              refusedReport(outer.path(), "disk.bin", 4096, "Output file may be the source file"));
    EXPECT_TRUE(dir.read("disk.bin") == disk);
}

// What a source whose storage cannot all be found gives: an output with
// bytes in it is refused as possibly the source, and kept as it was; a new
// one is written. False, with nothing checked, when the run's mount
// namespace could not be made.
bool refusesWhatMayBeTheSource(const ScratchDir& dir, const std::string& src, int64_t size,
                               const RunOptions& options = {})
{
    dir.write("kept.img", kKeep);
    const ToolResult kept = dir.run({"-o", "kept.img", src}, options);
    if (kept.status == 126) {
        return false;
    }
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, refusedReport(src, "kept.img", size, "Output file may be the source file"));
    EXPECT_EQ(dir.read("kept.img"), kKeep);
    const ToolResult fresh = dir.run({"-o", "new.img", src}, options);
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_EQ(dir.read("new.img").size(), static_cast<size_t>(512 + size));
    return true;
}

// A stacked device (device-mapper, md RAID) lies on the devices that its
// slaves/ folder in sysfs lists, each taken whole: writing it writes them,
// and the other way round. This kernel may have no device-mapper, so a
// folder of the test's own, bound over a loop device's slaves/ in a mount
// namespace of the tool's, says that it stacks on another loop device; an
// entry whose number cannot be read leaves what lies below unknown. Needs
// root and two loop devices.
TEST(ImageBuild, RefusesTheDevicesUnderAStackedDevice)
{
    ScratchDir dir;
    dir.write("lower.img", std::string(8192, 'l'));
    dir.write("upper.img", std::string(16384, 'u'));
    dir.write("other.bin", "abc");
    const LoopDevice lower(dir.path("lower.img"));
    const LoopDevice upper(dir.path("upper.img"));
    REQUIRE_LOOP(lower);
    REQUIRE_LOOP(upper);
    struct stat lowerNode {};
    struct stat upperNode {};
    ASSERT_EQ(stat(lower.path().c_str(), &lowerNode), 0);
    ASSERT_EQ(stat(upper.path().c_str(), &upperNode), 0);
    const std::string slaves = "/sys/dev/block/" + std::to_string(major(upperNode.st_rdev)) + ":" +
                               std::to_string(minor(upperNode.st_rdev)) + "/slaves";
    ASSERT_EQ(mkdir(dir.outside("stacked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.outside("stacked/lower").c_str(), 0755), 0);
    dir.write("../stacked/lower/dev", std::to_string(major(lowerNode.st_rdev)) + ":" +
                                          std::to_string(minor(lowerNode.st_rdev)) + "\n");
    ASSERT_EQ(mkdir(dir.outside("unknown").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.outside("unknown/dm-7").c_str(), 0755), 0);
    RunOptions stacked;
    stacked.binds = {{dir.outside("stacked"), slaves}};
    RunOptions unknown;
    unknown.binds = {{dir.outside("unknown"), slaves}};
    const struct {
        std::string src;
        std::string dst;
        const RunOptions& options;
        const char* refusal;
    } cases[] = {
        {lower.path(), upper.path(), stacked, "Output file is the source file"},
        {"lower.img", upper.path(), stacked, "Output file is the source file"},
        {upper.path(), lower.path(), stacked, "Output file is the source file"},
        {upper.path(), "lower.img", stacked, "Output file is the source file"},
        {"other.bin", upper.path(), unknown, "Output file may be the source file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " to " + c.dst);
        const ToolResult result = dir.run({"-o", c.dst, c.src}, c.options);
        if (result.status == 126) {
            GTEST_SKIP() << "no mount namespace could be made";
        }
        EXPECT_EQ(result.status, 1);
        const bool fromUpper = c.src == upper.path();
        EXPECT_EQ(result.out, refusedReport(c.src, c.dst,
                                            c.src == "other.bin" ? 3
                                            : fromUpper          ? 16384
                                                                 : 8192,
                                            c.refusal));
        EXPECT_TRUE(dir.read("lower.img") == std::string(8192, 'l'));
        EXPECT_TRUE(dir.read("upper.img") == std::string(16384, 'u'));
    }
    // Without the folder, the two are apart.
    const ToolResult apart = dir.run({"-o", upper.path(), lower.path()});
    EXPECT_EQ(apart.status, 0) << apart.out;
}

// A btrfs file system's devices are found through sysfs; with its folder
// there empty, they are not, and the source on it may lie anywhere: an
// output with bytes in it is refused as possibly the source, a new one is
// written. Needs root, for a mount namespace of the tool's own, a loop
// device and mkfs.btrfs.
TEST(ImageBuild, ABtrfsWhoseDevicesAreUnknownMayHoldTheSource)
{
    if (toolEmulator() != nullptr) {
        GTEST_SKIP() << "btrfs ioctls do not pass through " << toolEmulator();
    }
    ScratchDir dir;
    const LoopFileSystem disk(LoopFileSystem::btrfs, dir.path("disk.img"), dir.path("mnt"));
    REQUIRE_FILE_SYSTEM(disk);
    dir.write("mnt/src.bin", "abc");
    ASSERT_EQ(mkdir(dir.outside("empty").c_str(), 0755), 0);
    RunOptions options;
    options.binds = {{dir.outside("empty"), "/sys/fs/btrfs"}};
    if (!refusesWhatMayBeTheSource(dir, "mnt/src.bin", 3, options)) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
    EXPECT_EQ(dir.read("new.img"), kAbcImage);
}

// A btrfs RAID1 of two devices holds the source on each: both devices and
// both images are the source, not merely busy. Mounted with one of them
// gone, it lists only the other in sysfs: the one gone may still hold the
// source, so an output with bytes in it is refused as possibly the source;
// a new one is written. Needs root, two loop devices and mkfs.btrfs.
TEST(ImageBuild, ABtrfsHoldsTheSourceOnEachDeviceAndMayOnOneGone)
{
    if (toolEmulator() != nullptr) {
        GTEST_SKIP() << "btrfs ioctls do not pass through " << toolEmulator();
    }
    ScratchDir dir;
    for (const char* image : {"a.img", "b.img"}) {
        dir.write(image, "");
        ASSERT_EQ(truncate(dir.path(image).c_str(), off_t{128} << 20), 0);
    }
    const LoopDevice first(dir.path("a.img"));
    auto second = std::make_unique<LoopDevice>(dir.path("b.img"));
    REQUIRE_LOOP(first);
    REQUIRE_LOOP(*second);
    if (!succeeds({"mkfs.btrfs", "-q", "-f", "-d", "raid1", "-m", "raid1", first.path(), second->path()})) {
        GTEST_SKIP() << "mkfs.btrfs failed or is missing (Debian's btrfs-progs)";
    }
    {
        const Mount whole(dir.path("mnt"), "btrfs", first.path(), "");
        ASSERT_TRUE(whole.mounted()) << whole.refusal();
        dir.write("mnt/src.bin", "abc");
        const std::string images = sizeAndHead(dir, "a.img") + sizeAndHead(dir, "b.img");
        for (const std::string& dst :
             {first.path(), second->path(), std::string("a.img"), std::string("b.img")}) {
            SCOPED_TRACE(dst);
            const ToolResult result = dir.run({"-o", dst, "mnt/src.bin"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refusedReport("mnt/src.bin", dst, 3));
        }
        EXPECT_TRUE(sizeAndHead(dir, "a.img") + sizeAndHead(dir, "b.img") == images);
    }
    second.reset();
    succeeds({"btrfs", "device", "scan", "--forget"});
    const Mount degraded(dir.path("mnt"), "btrfs", first.path(), "degraded");
    ASSERT_TRUE(degraded.mounted()) << degraded.refusal();
    ASSERT_TRUE(refusesWhatMayBeTheSource(dir, "mnt/src.bin", 3));
}

// A partition whose disk sysfs does not say (its disk's dev attribute
// unreadable, here a bound file of nonsense) may lie on anything: an
// output with bytes in it is refused as possibly the source, a new one is
// written. Needs root, for a mount namespace of the tool's own, and a loop
// device.
TEST(ImageBuild, APartitionWhoseDiskIsUnknownMayBeTheSource)
{
    ScratchDir dir;
    dir.write("disk.img", scatteredBytes(2 << 20));
    const LoopDevice disk(dir.path("disk.img"), true);
    if (disk.path().empty()) {
        GTEST_SKIP() << disk.refusal();
    }
    if (!addPartition(disk.path(), 1, 2048, 1024, dir.path("p1"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << disk.path();
    }
    struct stat p1 {};
    ASSERT_EQ(stat(dir.path("p1").c_str(), &p1), 0);
    char diskDev[4096];
    const std::string named = "/sys/dev/block/" + std::to_string(major(p1.st_rdev)) + ":" +
                              std::to_string(minor(p1.st_rdev)) + "/../dev";
    ASSERT_NE(realpath(named.c_str(), diskDev), nullptr) << named;
    dir.write("../nonsense", "not a device\n");
    RunOptions options;
    options.binds = {{dir.outside("nonsense"), diskDev}};
    if (!refusesWhatMayBeTheSource(dir, "p1", 512 * 1024, options)) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
}

// A partition whose place sysfs does not truly give (its start or size
// unreadable, or so large that in bytes it passes 2^64) may lie anywhere on
// its disk: a loop device over the disk beside it is refused as the
// source, where sysfs told the truth it is apart. Needs root, for a mount
// namespace of the tool's own, and loop devices.
TEST(ImageBuild, APartitionWhosePlaceSysfsMisstatesCoversItsDisk)
{
    ScratchDir dir;
    dir.write("disk.img", scatteredBytes(3 << 20));
    const LoopDevice disk(dir.path("disk.img"), true);
    REQUIRE_LOOP(disk);
    // p1 over 1 to 1.5 MiB of the disk; the loop device over the rest.
    if (!addPartition(disk.path(), 1, 2048, 1024, dir.path("p1"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << disk.path();
    }
    const LoopDevice beside(disk.path(), false, -1, 3072 * 512);
    REQUIRE_LOOP(beside);
    struct stat p1 {};
    ASSERT_EQ(stat(dir.path("p1").c_str(), &p1), 0);
    const std::string folder =
        "/sys/dev/block/" + std::to_string(major(p1.st_rdev)) + ":" + std::to_string(minor(p1.st_rdev)) + "/";
    const std::string told = readFront(dir, "p1", 512 * 1024);
    const struct {
        const char* attribute;
        const char* text;
    } lies[] = {
        {nullptr, nullptr},
        {"start", "x\n"},
        {"start", "36028797018963968\n"},
        {"size", "36028797018963968\n"},
    };
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.attribute == nullptr ? "the truth" : std::string(lie.attribute) + " " + lie.text);
        RunOptions options;
        if (lie.attribute != nullptr) {
            char attribute[4096];
            ASSERT_NE(realpath((folder + lie.attribute).c_str(), attribute), nullptr);
            dir.write("../lie", lie.text);
            options.binds = {{dir.outside("lie"), attribute}};
        }
        const std::string before = readFront(dir, beside.path(), 4096);
        const ToolResult result = dir.run({"-o", beside.path(), "p1"}, options);
        if (result.status == 126) {
            GTEST_SKIP() << "no mount namespace could be made";
        }
        if (lie.attribute == nullptr) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_TRUE(readFront(dir, beside.path(), 4096) == imageFor(told).substr(0, 4096));
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, refusedReport("p1", beside.path(), 512 * 1024));
            EXPECT_TRUE(readFront(dir, beside.path(), 4096) == before);
        }
    }
}

// A name in /dev that names nothing is most likely a misspelt device: the
// image still goes into a new file there, with a warning. An empty /dev in
// a mount namespace of the tool's own stands for the real one. Needs root.
TEST(ImageBuild, WarnsOfANewFileInDev)
{
    ScratchDir dir;
    dir.write("fw.bin", "abc");
    const struct {
        std::string dst;
        std::string warning;
    } cases[] = {
        {"/dev/sdz", "Warning: no such device, so a regular file was created: /dev/sdz\n"},
        {"//dev//sdz", "Warning: no such device, so a regular file was created: //dev//sdz\n"},
        {"out.img", ""},
    };
    RunOptions options;
    options.withoutDev = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst);
        const ToolResult result = dir.run({"-o", c.dst, "fw.bin"}, options);
        if (result.status == 126) {
            GTEST_SKIP() << "no mount namespace could be made";
        }
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, fullReport("fw.bin", c.dst, 3, 0, 0x8595A788));
        EXPECT_EQ(result.err, c.warning);
    }

    // Only a new file right in /dev is warned of: not one in a folder named
    // dev here, nor one elsewhere, nor one in a folder under /dev, nor one
    // made through a link in /dev that leads elsewhere.
    ASSERT_EQ(mkdir(dir.path("dev").c_str(), 0755), 0);
    const std::string inShm = "/dev/shm/bootblock-test-" + std::to_string(getpid());
    const std::string link = "/dev/bootblock-test-link-" + std::to_string(getpid());
    // /tmp is three letters long too, and right under the root.
    const std::string inTmp = "/tmp/bootblock-test-sdz-" + std::to_string(getpid());
    std::vector<std::string> quiet = {"dev/sdz", dir.path("sdz"), inTmp};
    if (access("/dev/shm", W_OK) == 0) {
        quiet.push_back(inShm);
    }
    if (symlink(dir.path("linked.img").c_str(), link.c_str()) == 0) {
        quiet.push_back(link);
    }
    for (const std::string& dst : quiet) {
        SCOPED_TRACE(dst);
        const ToolResult result = dir.run({"-o", dst, "fw.bin"});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.err, "");
    }
    unlink(inTmp.c_str());
    unlink(inShm.c_str());
    unlink(link.c_str());
}

}  // namespace
