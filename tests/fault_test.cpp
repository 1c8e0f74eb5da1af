// SPDX-License-Identifier: MIT
// Failure paths that only a misbehaving system call reaches, proven on the
// real binary with a fault injected by a preloaded library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

// Two chunks: 512 bytes, then 488. With it, the file calls are numbered:
//   lseek 1 to the end, 2 back to the start, 3 back again after pass one;
//   read 1 and 2 in the first pass, 3 and 4 in the second, 5 the watch,
//   which is made only where the source's times could hide a write: a
//   case that needs it gives the source fresh times (fstat:1:fresh);
//   write 1 the block, 2 and 3 the data;
//   fstat 1 the source, 2 the output, 3 the source's last look;
//   close 1 the output, 2 the source; the watch is left to the exit.
const std::string kSource = patternSource(1000);
const uint32_t kImageChecksum = wordSum(kSource);
const uint32_t kHeaderChecksum = headerSum(kSource.size(), kImageChecksum);
const std::string kImage = imageOf(kSource, kImageChecksum, kHeaderChecksum);

const std::string kHead = reportHead("src.bin", "out.img");
const std::string kSized = kHead + "Input file size: 1000\n";
const std::string kSealed = reportThrough("src.bin", "out.img", 1000, kImageChecksum, kHeaderChecksum);
const std::string kChanged = "Source file changed during the build: src.bin\n";

// All that a run on src.bin of size bytes prints when its first pass read
// scanned and the source then changed.
std::string changedReport(int64_t size, const std::string& scanned)
{
    const uint32_t imageChecksum = wordSum(scanned);
    return reportThrough("src.bin", "out.img", size, imageChecksum,
                         headerSum(scanned.size(), imageChecksum)) +
           kChanged;
}

// The lines drawn on a terminal, each as it would stand after its
// "\r\033[K": the last is the one left, "" once the line is taken away.
std::vector<std::string> drawnLines(const std::string& err)
{
    std::vector<std::string> lines;
    const std::string clear = "\r\033[K";
    for (size_t at = err.find(clear); at != std::string::npos;) {
        const size_t next = err.find(clear, at + clear.size());
        lines.push_back(err.substr(at + clear.size(),
                                   next == std::string::npos ? std::string::npos : next - at - clear.size()));
        at = next;
    }
    return lines;
}

ToolResult runWithFault(const ScratchDir& dir, const std::string& faults,
                        const std::vector<std::string>& args = {"-o", "out.img", "src.bin"},
                        const std::string& binary = "", RunOptions options = {})
{
    options.binary = binary;
    return runWithFaults(dir, faults, args, options);
}

// The fault library is preloaded into the tool, which user-mode emulation
// cannot do.
class Faults : public testing::Test {
protected:
    void SetUp() override { SKIP_UNDER_EMULATION("the fault library is preloaded into the tool"); }
};

struct FaultCase {
    const char* fault;
    std::string out;          // all of standard output
    bool keepsOutput;         // an earlier out.img must be left as it was
    std::string outputAfter;  // otherwise, what out.img holds afterwards
};

TEST_F(Faults, EachFailureHasItsLineAndLeavesTheOutputAsDocumented)
{
    const FaultCase cases[] = {
        {"lseek:1:errno:EIO", kHead + "Cannot seek source file end [error: Input/output error]\n", true, ""},
        {"lseek:2:errno:EIO", kHead + "Cannot seek source file beginning [error: Input/output error]\n", true,
         ""},
        {"read:1:errno:EIO", kSized + "Input file read failed[error: Input/output error]\n", false, ""},
        {"read:2:errno:EIO", kSized + "Input file read failed[error: Input/output error]\n", false, ""},
        {"lseek:3:errno:EIO", kSized + "Cannot seek source file beginning [error: Input/output error]\n",
         false, ""},
        // An existing output that cannot be emptied keeps its bytes; a new
        // one that cannot be examined is left empty.
        {"truncopen:1:errno:EIO",
         kSized + "Cannot create output file: out.img  [error: Input/output error]\n", true, ""},
        {"fstat:2:errno:EIO", kSized + "Cannot create output file: out.img  [error: Input/output error]\n",
         false, ""},
        {"write:1:errno:ENOSPC", kSealed + "Output file write failed[error: No space left on device]\n",
         false, ""},
        {"write:1:short:100", kSealed + "#1.ERROR: Written 100bytes instead of 512bytes.\n", false,
         kImage.substr(0, 100)},
        {"write:1:short:0", kSealed + "#1.ERROR: Written 0bytes instead of 512bytes.\n", false, ""},
        {"read:3:errno:EIO", kSealed + "Input file read failed[error: Input/output error]\n", false,
         kImage.substr(0, 512)},
        {"read:4:errno:EIO", kSealed + "Input file read failed[error: Input/output error]\n", false,
         kImage.substr(0, 1024)},
        {"write:2:errno:ENOSPC", kSealed + "Output file write failed[error: No space left on device]\n",
         false, kImage.substr(0, 512)},
        {"write:3:errno:EDQUOT", kSealed + "Output file write failed[error: Disk quota exceeded]\n", false,
         kImage.substr(0, 1024)},
        {"write:3:short:10", kSealed + "#1.ERROR: Written 10bytes mismatch read 488bytes.\n", false,
         kImage.substr(0, 1034)},
        // A data write that writes nothing is short, not failed.
        {"write:2:short:0", kSealed + "#1.ERROR: Written 0bytes mismatch read 512bytes.\n", false,
         kImage.substr(0, 512)},
        // The last look at the source cannot be had.
        {"fstat:3:errno:EIO", kSealed + "Input file read failed[error: Input/output error]\n", false, kImage},
        // A write error that shows only when the output is closed.
        {"close:1:errno:EIO", kSealed + "Output file write failed[error: Input/output error]\n", false,
         kImage},
        // A watch that cannot be read has seen nothing to be trusted.
        {"fstat:1:fresh,read:5:errno:EIO", kSealed + "Input file read failed[error: Input/output error]\n",
         false, kImage},
        {"fstat:1:fresh,read:5:errno:EINTR",
         kSealed + "Input file read failed[error: Interrupted system call]\n", false, kImage},
        {"fstat:1:fresh,read:5:errno:EBADF", kSealed + "Input file read failed[error: Bad file descriptor]\n",
         false, kImage},
        {"fstat:1:fresh,read:5:eof", kSealed + "Input file read failed[error: Input/output error]\n", false,
         kImage},
        // The source's reads end before its size, as a pseudo-file's do,
        // at the first read or a later one: no block is sealed
        // with another size than the report's.
        {"read:1:eof", kSized + kChanged, false, ""},
        {"read:2:eof", kSized + kChanged, false, ""},
        // The source ends early, or its bytes change, between the passes.
        {"read:4:eof", kSealed + kChanged, false, kImage.substr(0, 1024)},
        {"read:3:flip", kSealed + kChanged, false,
         kImage.substr(0, 512) + static_cast<char>(kImage[512] ^ 0xFF) + kImage.substr(513)},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir;
        dir.write("src.bin", kSource);
        if (c.keepsOutput) {
            dir.write("out.img", kKeep);
        }
        const ToolResult result = runWithFault(dir, c.fault);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(dir.read("out.img"), c.keepsOutput ? kKeep : c.outputAfter);
        EXPECT_EQ(dir.read("src.bin"), kSource);
    }
}

// A read that comes back short before the end moves where the copy's chunks
// start, but the image written is still the source and verifies.
TEST_F(Faults, ShortReadsInTheCopyStillMakeAGoodImage)
{
    for (const char* fault : {"read:3:short:256", "read:3:short:255", "read:3:short:1", "read:4:short:3"}) {
        SCOPED_TRACE(fault);
        ScratchDir dir;
        dir.write("src.bin", kSource);
        const ToolResult result = runWithFault(dir, fault);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, fullReport("src.bin", "out.img", 1000, kImageChecksum, kHeaderChecksum));
        EXPECT_EQ(dir.read("out.img"), kImage);
    }
}

// A read that comes back short, in either pass or both, moves no word
// boundary: the report gives the sum a loader computes, and the image is
// the source. Reads of 512 and 510 bytes, then 512 and 2, in each pass of
// a 1536-byte source, as FUSE with direct_io may return them; and reads
// that split a word in one pass only.
TEST_F(Faults, ShortReadsInEitherPassKeepTheLoadersSum)
{
    const std::string source = patternSource(1536);
    const uint32_t imageChecksum = wordSum(source);
    const uint32_t headerChecksum = headerSum(1536, imageChecksum);
    ASSERT_NE(wordSum(source.substr(0, 512)) + wordSum(source.substr(512, 510)) +
                  wordSum(source.substr(1022)),
              imageChecksum)
        << "the source does not tell a sum that restarts at each read from the loader's";
    for (const char* faults : {"read:2:short:510,read:6:short:510", "read:1:short:255", "read:2:short:3"}) {
        SCOPED_TRACE(faults);
        ScratchDir dir;
        dir.write("src.bin", source);
        const ToolResult result = runWithFault(dir, faults);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, fullReport("src.bin", "out.img", 1536, imageChecksum, headerChecksum));
        EXPECT_TRUE(dir.read("out.img") == imageOf(source, imageChecksum, headerChecksum));
    }
}

// Changes that keep the byte count and the image checksum, or that touch
// only bytes both passes had already read, must still fail the build.
struct ChangeCase {
    const char* fault;
    std::string scanned;      // what the first pass read
    std::string copied;       // what the copy read
    std::string sourceAfter;  // the source on disk afterwards
};

// The first width bytes exchanged with the width after them.
std::string withExchanged(std::string bytes, long width)
{
    std::swap_ranges(bytes.begin(), bytes.begin() + width, bytes.begin() + width);
    return bytes;
}

TEST_F(Faults, AChangedSourceIsCaughtWhateverTheChange)
{
    // Reads of 512 and 491 bytes in each pass; the last three bytes are a
    // tail that no checksum covers.
    const std::string source = patternSource(1003);
    std::string lastFlipped = source;
    lastFlipped.back() = static_cast<char>(lastFlipped.back() ^ 0xFF);
    const std::string exchanged = withExchanged(source, 4);
    ASSERT_EQ(wordSum(exchanged), wordSum(source));
    const std::string eightWordsExchanged = withExchanged(source, 64);
    ASSERT_EQ(wordSum(eightWordsExchanged), wordSum(source));

    const ChangeCase cases[] = {
        {"read:3:swap", source, exchanged, source},
        // Each 8-byte word trades places with the one 64 bytes on.
        {"read:3:swap:64", source, eightWordsExchanged, source},
        {"read:4:flip:490", source, lastFlipped, source},
        // Another process exchanges two words on disk ahead of the copy.
        {"read:3:rewrite", source, exchanged, exchanged},
        // The file's time moves, though no byte that was read differs.
        {"read:4:touch", source, source, source},
        // A write to bytes both passes had read, on a file system with
        // whole-second times: size and times stay as they were, and only
        // the kernel's watch sees it.
        {"fstat:1:fresh,read:4:rewrite,fstat:3:stale", source, source, exchanged},
        // The same write while the output is being closed, after the copy.
        {"close:1:rewrite", source, source, exchanged},
        // Times that move within the same second, or the change time alone
        // (a writer that puts the modification time back).
        {"fstat:3:nsec", source, source, source},
        {"fstat:3:ctime", source, source, source},
        // With no watch and times that do not move, the size alone: the
        // source grows while the output is closed.
        {"fstat:1:fresh,inotify_init1:1:errno:EMFILE,close:1:truncate:2000,fstat:3:oldtimes", source, source,
         source + std::string(997, '\0')},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir;
        dir.write("src.bin", source);
        const ToolResult result = runWithFault(dir, c.fault);
        const uint32_t imageChecksum = wordSum(c.scanned);
        const uint32_t headerChecksum = headerSum(c.scanned.size(), imageChecksum);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, changedReport(1003, c.scanned));
        EXPECT_TRUE(dir.read("out.img") ==
                    imageOf(c.scanned, imageChecksum, headerChecksum).substr(0, 512) + c.copied);
        EXPECT_TRUE(dir.read("src.bin") == c.sourceAfter);
    }
    // Cut short during the first pass: refused before a block is sealed.
    ScratchDir dir;
    dir.write("src.bin", source);
    const ToolResult result = runWithFault(dir, "read:2:truncate:600");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, reportHead("src.bin", "out.img") + "Input file size: 1003\n" + kChanged);
    EXPECT_EQ(dir.read("out.img"), "");
}

// Where the kernel gives every later change a new change time (tmpfs from
// Linux 6.13), a source just written gets no watch, and its times alone
// show a write to bytes that both passes had read. A source that someone
// holds open for writing is watched still: a write under way moved the
// times before it wrote, so that only the watch sees it end.
TEST_F(Faults, TheTimesAloneSeeAWriteWhereTheKernelKeepsThemFine)
{
    std::string why;
    const std::string fine = fineTimesFolder(&why);
    if (fine.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string exchanged = withExchanged(kSource, 4);
    const struct {
        const char* fault;
        bool heldForWriting;
    } cases[] = {
        {"fstat:1:fresh,read:4:rewrite", false},
        {"fstat:1:fresh,read:4:rewrite,fstat:3:stale", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir(fine.c_str());
        dir.write("src.bin", kSource);
        const int writer = c.heldForWriting ? open(dir.path("src.bin").c_str(), O_WRONLY | O_CLOEXEC) : -1;
        ASSERT_TRUE(!c.heldForWriting || writer != -1) << "the source could not be held open for writing";
        RunOptions options;
        options.env.emplace_back("FAULT_KERNEL=");
        const ToolResult result = runWithFault(dir, c.fault, {"-o", "out.img", "src.bin"}, "", options);
        if (writer != -1) {
            close(writer);
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, changedReport(1000, kSource));
        EXPECT_TRUE(dir.read("src.bin") == exchanged);
    }
}

// A write already under way when the tool opens the source: the writer
// holds the source open, and its write moved the times and copied its
// first page before the run. Its second page lands, and the write ends,
// while the tool is held before writing its last chunk, when both passes
// have read every byte. Only the watch sees that write end; the read
// lease, which the kernel refuses while the writer has the file open,
// makes sure there is one, however old the times look. Needs root (for
// userfaultfd, and for ext4 a loop device).
TEST_F(Faults, AWriteUnderWayIsSeenWhenItEnds)
{
    constexpr long kPage = 4096;
    const std::string source = patternSource(3 * kPage);
    std::string scanned = source;
    scanned.replace(kPage, kPage, std::string(kPage, 'W'));
    const std::string written = source.substr(0, kPage) + std::string(2 * kPage, 'W');
    // Runs the tool on src while writer's write is under way, and lets the
    // write end while the tool is held before its last chunk: of 24
    // chunks, write 1 is the block and write 25 the last chunk.
    const auto runDuringTheWrite = [](const ScratchDir& dir, HeldWriter& writer, const std::string& faults,
                                      const std::string& src) {
        ToolHold hold(dir);
        bool writerEnded = false;
        std::thread helper([&] {
            if (hold.waitUntilHeld()) {
                writerEnded = writer.finish();
                hold.release();
            }
        });
        RunOptions options;
        options.env = {"FAULT_KERNEL=", hold.env()};
        const ToolResult result =
            runWithFault(dir, faults + ",write:25:hold", {"-o", "out.img", src}, "", options);
        hold.endWait();
        helper.join();
        EXPECT_TRUE(writerEnded) << "the held write did not end while the tool was held";
        return result;
    };
    std::string whyNotTmpfs;
    const std::string fine = fineTimesFolder(&whyNotTmpfs);
    for (const bool onExt4 : {false, true}) {
        for (const char* times : {"fstat:1:fresh", "fstat:1:aged"}) {
            SCOPED_TRACE(std::string(onExt4 ? "ext4 " : "tmpfs ") + times);
            if (!onExt4 && fine.empty()) {
                std::printf("row skipped: %s\n", whyNotTmpfs.c_str());
                continue;
            }
            ScratchDir dir(onExt4 ? nullptr : fine.c_str());
            std::unique_ptr<LoopFileSystem> disk;
            if (onExt4) {
                disk = std::make_unique<LoopFileSystem>(LoopFileSystem::ext4, dir.outside("disk.img"),
                                                        dir.work());
                if (!disk->ready()) {
                    std::printf("row skipped: %s\n", disk->refusal().c_str());
                    continue;
                }
            }
            dir.write("src.bin", source);
            HeldWriter writer(dir.path("src.bin"), kPage);
            if (!writer.ready()) {
                GTEST_SKIP() << writer.refusal();
            }
            const ToolResult result = runDuringTheWrite(dir, writer, times, "src.bin");
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, changedReport(3 * kPage, scanned));
            EXPECT_TRUE(dir.read("src.bin") == written);
        }
    }

    // The source named by its overlay path, the write under way through the
    // upper layer's own name: the overlay's own inode is not the one open
    // for writing, nor the one written, so the layer's file is judged and
    // watched. Both files' times are aged (fstat 1 is the overlay's, 2 the
    // layer's).
    ScratchDir dir;
    for (const char* folder : {"lower", "upper", "work"}) {
        ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0);
    }
    dir.write("upper/src.bin", source);
    const Mount overlay(dir.path("merged"), "overlay", "overlay",
                        "lowerdir=" + dir.path("lower") + ",upperdir=" + dir.path("upper") +
                            ",workdir=" + dir.path("work"));
    if (!overlay.mounted()) {
        GTEST_SKIP() << overlay.refusal();
    }
    HeldWriter writer(dir.path("upper/src.bin"), kPage);
    ASSERT_TRUE(writer.ready()) << writer.refusal();
    const ToolResult result = runDuringTheWrite(dir, writer, "fstat:1:aged,fstat:2:aged", "merged/src.bin");
    EXPECT_EQ(result.status, 1);
    const uint32_t imageChecksum = wordSum(scanned);
    EXPECT_EQ(result.out, reportThrough("merged/src.bin", "out.img", 3 * kPage, imageChecksum,
                                        headerSum(scanned.size(), imageChecksum)) +
                              "Source file changed during the build: merged/src.bin\n");
    EXPECT_TRUE(dir.read("merged/src.bin") == written);
}

// Runs the tool with faults of which one holds it (hold), and while it is
// held opens path with flags from another thread, as another program
// would. openErrno is that open's errno, 0 when it opened, or -1 when the
// tool was never held.
ToolResult runOpeningWhileHeld(const ScratchDir& dir, const std::string& faults,
                               const std::vector<std::string>& args, RunOptions options,
                               const std::string& path, int flags, int& openErrno)
{
    ToolHold hold(dir);
    openErrno = -1;
    std::thread opener([&] {
        if (hold.waitUntilHeld()) {
            const int fd = open(path.c_str(), flags | O_CLOEXEC);
            openErrno = fd == -1 ? errno : 0;
            if (fd != -1) {
                close(fd);
            }
            hold.release();
        }
    });
    options.env.push_back(hold.env());
    const ToolResult result = runWithFault(dir, faults, args, "", options);
    hold.endWait();
    opener.join();
    return result;
}

// The read lease is let go at once, so that a writer's open waits only
// that long, and its break while the tool holds it is harmless: it comes
// as SIGURG, which is ignored. A writer that opens the source without
// waiting while the tool is held with the lease is refused; one that opens
// it later in the run is not kept waiting. Neither writes, so the image is
// good.
TEST_F(Faults, TheReadLeaseIsLetGoAtOnceAndItsBreakIsHarmless)
{
    const struct {
        const char* hold;
        int openErrno;  // what the writer's open gives: 0, or its errno
    } cases[] = {
        {"unlease:1:hold", EWOULDBLOCK},
        {"write:2:hold", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold);
        ScratchDir dir;
        dir.write("src.bin", kSource);
        int openErrno = -1;
        const ToolResult result =
            runOpeningWhileHeld(dir, std::string("fstat:1:aged,") + c.hold, {"-o", "out.img", "src.bin"}, {},
                                dir.path("src.bin"), O_WRONLY | O_NONBLOCK, openErrno);
        EXPECT_EQ(openErrno, c.openErrno) << std::strerror(openErrno > 0 ? openErrno : 0);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, fullReport("src.bin", "out.img", 1000, kImageChecksum, kHeaderChecksum));
        EXPECT_TRUE(dir.read("out.img") == kImage);
    }
}

// Why the tool cannot be run here without /proc (in a mount namespace of
// its own, which needs root), or "" when it can: a sanitizer's runtime,
// for one, cannot start without it.
std::string whyNotWithoutProc()
{
    ScratchDir dir;
    dir.write("src.bin", "abc");
    RunOptions withoutProc;
    withoutProc.withoutProc = true;
    const ToolResult plain = dir.run({"-o", "plain.img", "src.bin"}, withoutProc);
    if (plain.status == 126) {
        return "no mount namespace could be made";
    }
    if (plain.status != 0) {
        return "the tool does not run without /proc here: " + plain.err.substr(0, 200);
    }
    return "";
}

// Without /proc the source is watched by its name, once the name is seen
// to be the file that was opened. The write leaves the size and times as
// they were, as on a file system with whole-second times; fstat 1 is the
// check of the name. Needs root, for a mount namespace of the tool's own.
TEST_F(Faults, AWriteIsSeenWithoutProc)
{
    const std::string source = patternSource(1003);
    ScratchDir dir;
    dir.write("src.bin", source);
    const std::string why = whyNotWithoutProc();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    RunOptions withoutProc;
    withoutProc.withoutProc = true;
    const ToolResult result = runWithFault(dir, "fstat:1:fresh,read:4:rewrite,fstat:4:stale",
                                           {"-o", "out.img", "src.bin"}, "", withoutProc);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, changedReport(1003, source));
}

// A loop device's bytes are its file's: a write to the file itself, ahead
// of the copy, to bytes the copy had already read, is seen by the file's
// size and times, or, where they stay as they were, by its watch; however
// long the chain to it. Read 1 is the look in sysfs for the file's name,
// then eight reads in each pass: read 12 is the copy's third, and fstat 5
// the file's last look. The copy's second write comes after its first
// read, whatever the chain. Needs root and loop devices.
TEST_F(Faults, AWriteToTheFileBehindALoopDeviceIsSeen)
{
    const std::string source = scatteredBytes(4096);
    ScratchDir dir;
    dir.write("src.bin", source);
    std::vector<std::unique_ptr<LoopDevice>> chain;
    for (std::string below = dir.path("src.bin"); chain.size() < 9; below = chain.back()->path()) {
        chain.push_back(std::make_unique<LoopDevice>(below));
        if (chain.back()->path().empty()) {
            GTEST_SKIP() << chain.back()->refusal();
        }
    }
    // A loop device over part of the file (a size limit) is a part of it:
    // the file is watched all the same.
    const LoopDevice part(dir.path("src.bin"), false, -1, 0, 4096);
    REQUIRE_LOOP(part);
    const uint32_t imageChecksum = wordSum(source);
    const struct {
        const LoopDevice& device;
        const char* fault;
    } cases[] = {
        {*chain.front(), "read:12:rewrite"},
        {*chain.front(), "read:12:rewrite,fstat:5:stale"},
        {*chain.back(), "write:2:rewrite"},
        {part, "read:12:rewrite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.path() + " " + c.fault);
        dir.write("src.bin", source);
        const ToolResult result = runWithFault(dir, c.fault, {"-o", "out.img", c.device.path()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, reportThrough(c.device.path(), "out.img", 4096, imageChecksum,
                                            headerSum(4096, imageChecksum)) +
                                  "Source file changed during the build: " + c.device.path() + "\n");
        EXPECT_TRUE(dir.read("src.bin") == withExchanged(source, 4));
    }
}

// A block device's own watch sees a write through its node, here src.bin,
// even with its chain's file beyond reach (unlinked, so that sysfs names it
// "(deleted)") and the node's times shown as they were: fstat 5 is the
// last look at the device, held open since fstat 2. With the file kept,
// the file's watch goes into the same instance as the node's, which must
// still see the write: the loop driver writes the file only when the
// device's page cache is written back, after the run. The copy's second
// write comes after its first read. Needs root and a loop device.
TEST_F(Faults, AWriteThroughADevicesNodeIsSeen)
{
    const std::string source = scatteredBytes(4096);
    for (const bool fileKept : {false, true}) {
        SCOPED_TRACE(fileKept ? "the file kept" : "the file unlinked");
        ScratchDir dir;
        dir.write("disk.bin", source);
        const LoopDevice loop(dir.path("disk.bin"));
        if (loop.path().empty()) {
            GTEST_SKIP() << loop.refusal();
        }
        if (!fileKept) {
            ASSERT_EQ(unlink(dir.path("disk.bin").c_str()), 0);
        }
        struct stat status {};
        ASSERT_EQ(stat(loop.path().c_str(), &status), 0);
        ASSERT_EQ(mknod(dir.path("src.bin").c_str(), S_IFBLK | 0600, status.st_rdev), 0)
            << std::strerror(errno);
        // With the file kept, fstat 3 to 5 look at sysfs and the file, 6
        // at the output, and 7 is the device's last look.
        const ToolResult result =
            runWithFault(dir, fileKept ? "write:2:rewrite,fstat:7:stale" : "write:2:rewrite,fstat:5:stale");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, changedReport(4096, source));
    }
}

// With the source a partition of a loop disk and the output the partition
// beside it, the file behind the disk is let go: the output writes it
// where the source does not. Taking its watch off leaves an event of its
// own, no write, in the same read as the write that then comes through
// the source's node, which must still be seen. A write through a node
// moves the node's times, so they are pinned, on the descriptor that
// opened the device (fstat 1) and on the one that holds it (fstat 2, its
// exclusive reopen). Needs root and a loop device.
TEST_F(Faults, AWriteAfterAWatchTakenOffIsSeen)
{
    const std::string disk = scatteredBytes(4 << 20);
    ScratchDir dir;
    dir.write("disk.img", disk);
    const LoopDevice loop(dir.path("disk.img"), true);
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.refusal();
    }
    // src.bin over 1 to 2 MiB of the disk, p2 over 2 to 4.
    if (!addPartition(loop.path(), 1, 2048, 2048, dir.path("src.bin")) ||
        !addPartition(loop.path(), 2, 4096, 4096, dir.path("p2"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << loop.path();
    }
    const std::string source = disk.substr(1 << 20, 1 << 20);
    const ToolResult result =
        runWithFault(dir, "write:2:rewrite,fstat:1:pin:0,fstat:2:pin:0", {"-o", "p2", "src.bin"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              reportThrough("src.bin", "p2", 1 << 20, wordSum(source), headerSum(1 << 20, wordSum(source))) +
                  kChanged);
}

// A device is held exclusively (O_EXCL) while the tool uses it, so that
// nothing can mount or claim it meanwhile: a device output, reopened by
// its /proc name or, without /proc, by its own; and a source device that
// nothing else holds. The tool is held at its first data write while the
// test tries to claim the device. A mounted source device cannot be held
// so, and is read shared. Needs root and loop devices.
TEST_F(Faults, DevicesAreHeldExclusivelyWhileTheyAreUsed)
{
    const std::string whyNotWithoutProcHere = whyNotWithoutProc();
    ScratchDir dir;
    dir.write("card.bin", std::string(8192, '\0'));
    // A loop device holds whole sectors: 1024 bytes.
    const std::string sectors = kSource + std::string(24, '\0');
    dir.write("disk.bin", sectors);
    dir.write("src.bin", kSource);
    const LoopDevice card(dir.path("card.bin"));
    const LoopDevice disk(dir.path("disk.bin"));
    if (card.path().empty() || disk.path().empty()) {
        GTEST_SKIP() << card.refusal() << disk.refusal();
    }
    const struct {
        const char* name;
        std::string src;
        std::string dst;
        std::string claimed;  // the device the test tries to claim
        bool withoutProc;
    } cases[] = {
        {"a device output", "src.bin", card.path(), card.path(), false},
        {"a device output, without /proc", "src.bin", card.path(), card.path(), true},
        {"a source device", disk.path(), "out.img", disk.path(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withoutProc && !whyNotWithoutProcHere.empty()) {
            std::printf("row skipped: %s\n", whyNotWithoutProcHere.c_str());
            continue;
        }
        RunOptions options;
        options.withoutProc = c.withoutProc;
        int claimErrno = -1;
        const ToolResult result = runOpeningWhileHeld(dir, "write:2:hold", {"-o", c.dst, c.src}, options,
                                                      c.claimed, O_RDONLY | O_EXCL, claimErrno);
        EXPECT_EQ(claimErrno, EBUSY) << (claimErrno > 0 ? std::strerror(claimErrno) : "claimed");
        EXPECT_EQ(result.status, 0) << result.out;
        const std::string& bytes = c.src == "src.bin" ? kSource : sectors;
        EXPECT_EQ(result.out, fullReport(c.src, c.dst, static_cast<int64_t>(bytes.size()), wordSum(bytes),
                                         headerSum(bytes.size(), wordSum(bytes))));
    }

    // Mounted, the source device is read through the descriptor it was
    // opened by.
    const LoopFileSystem mounted(LoopFileSystem::ext4WholeSeconds, dir.outside("fs.img"), dir.path("mnt"));
    if (!mounted.ready()) {
        GTEST_SKIP() << mounted.refusal();
    }
    const ToolResult shared = dir.run({"-o", "fs-copy.img", mounted.loopPath()});
    EXPECT_EQ(shared.status, 0) << shared.out;
    EXPECT_EQ(dir.read("fs-copy.img").size(), size_t{512 + (4 << 20)});
}

// Without /proc, the watch goes by name, and another file may take it: the
// source's name between its open and its watch, a loop source's file's
// name between the look at it and its open, or between its open and its
// watch. The newcomer is written during the copy; it is not the source, so
// the image is good, and the watch taken off it leaves an event that is
// no write. Needs root, for a mount namespace of the tool's own, and a
// loop device.
TEST_F(Faults, ANameThatAnotherFileTakesIsNotTheSource)
{
    const std::string source = scatteredBytes(4096);
    const std::string newcomer = patternSource(4096);
    const std::string why = whyNotWithoutProc();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    RunOptions withoutProc;
    withoutProc.withoutProc = true;
    // The renamed-over file is unlinked, which moves its change time: its
    // last look is handed the times of its first (stale), so that only the
    // watch is tried. The source: inotify_add_watch 1 tries /proc, then
    // its name; fstat 4 is its last look; eight reads in each pass. The
    // loop device: open 1 is the device, 2 sysfs and 3 the file's
    // name; read 1 is sysfs's; inotify_add_watch 3 tries /proc for the
    // file; fstat 10 is the file's last look.
    const struct {
        bool onLoop;
        const char* fault;
    } cases[] = {
        {false, "fstat:1:fresh,inotify_add_watch:1:replace,read:12:rewrite,fstat:4:stale"},
        {true, "open:3:replace,read:13:rewrite"},
        {true, "inotify_add_watch:3:replace,read:13:rewrite,fstat:10:stale"},
    };
    const uint32_t imageChecksum = wordSum(source);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir;
        dir.write("src.bin", source);
        dir.write("src.bin.newcomer", newcomer);
        const LoopDevice loop(dir.path(c.onLoop ? "src.bin" : "src.bin.newcomer"));
        if (loop.path().empty()) {
            GTEST_SKIP() << loop.refusal();
        }
        const std::string src = c.onLoop ? loop.path() : "src.bin";
        const ToolResult result = runWithFault(dir, c.fault, {"-o", "out.img", src}, "", withoutProc);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out,
                  fullReport(src, "out.img", 4096, imageChecksum, headerSum(4096, imageChecksum)));
        EXPECT_TRUE(dir.read("out.img") == imageOf(source, imageChecksum, headerSum(4096, imageChecksum)));
        EXPECT_TRUE(dir.read("src.bin") == withExchanged(newcomer, 4));
    }
}

// What sysfs says of a loop device is only a name: a FIFO there is never
// opened for reading, so that nothing waits on it, not even a refusal the
// driver's own answer settles; and a decoy file at the name it gives is
// not the loop device's file, so that a write to the decoy (src.bin,
// during the copy: read 1 is the name in sysfs) is no change of the
// source. Needs root, for a mount namespace of the tool's own, and a loop
// device.
TEST_F(Faults, ALyingSysfsIsNotBelieved)
{
    const std::string disk = scatteredBytes(4096);
    ScratchDir dir;
    dir.write("disk.bin", disk);
    dir.write("src.bin", patternSource(4096));
    const LoopDevice loop(dir.path("disk.bin"));
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.refusal();
    }
    ASSERT_EQ(mkfifo(dir.outside("fifo").c_str(), 0644), 0);
    dir.write("../name", dir.path("src.bin") + "\n");
    struct stat status {};
    ASSERT_EQ(stat(loop.path().c_str(), &status), 0);
    const std::string backingFile = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                                    std::to_string(minor(status.st_rdev)) + "/loop/backing_file";
    RunOptions fifo;
    fifo.binds = {{dir.outside("fifo"), backingFile}};
    RunOptions decoy;
    decoy.binds = {{dir.outside("name"), backingFile}};
    const uint32_t imageChecksum = wordSum(disk);
    const std::string image = imageOf(disk, imageChecksum, headerSum(4096, imageChecksum));

    const ToolResult built = dir.run({"-o", "out.img", loop.path()}, fifo);
    if (built.status == 126) {
        GTEST_SKIP() << "no mount namespace could be made";
    }
    EXPECT_EQ(built.status, 0) << built.out;
    EXPECT_EQ(built.out,
              fullReport(loop.path(), "out.img", 4096, imageChecksum, headerSum(4096, imageChecksum)));
    EXPECT_TRUE(dir.read("out.img") == image);
    const ToolResult refused = dir.run({"-o", "disk.bin", loop.path()}, fifo);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, reportHead(loop.path(), "disk.bin") +
                               "Input file size: 4096\nOutput file is the source file: disk.bin\n");

    const ToolResult decoyed =
        runWithFault(dir, "read:12:rewrite", {"-o", "out.img", loop.path()}, "", decoy);
    EXPECT_EQ(decoyed.status, 0) << decoyed.out;
    EXPECT_EQ(decoyed.out, built.out);
    EXPECT_TRUE(dir.read("out.img") == image);
    EXPECT_TRUE(dir.read("disk.bin") == disk);

    // A named pipe at the name that sysfs gives is not opened: its writer,
    // waiting for a reader, still waits after the run.
    ASSERT_EQ(mkfifo(dir.outside("named-fifo").c_str(), 0644), 0);
    dir.write("../fifo-name", dir.outside("named-fifo") + "\n");
    RunOptions namedFifo;
    namedFifo.binds = {{dir.outside("fifo-name"), backingFile}};
    const FifoPeer writer(FifoPeer::feeds, dir.outside("named-fifo"), "bytes");
    const ToolResult past = dir.run({"-o", "out.img", loop.path()}, namedFifo);
    EXPECT_EQ(past.status, 0) << past.out;
    EXPECT_EQ(past.out, built.out);
    EXPECT_TRUE(writer.waitsForPartner()) << "the tool opened the named pipe that sysfs named";
}

// On a file system with whole-second times (ext4 with 128-byte inodes), a
// write to bytes that both passes had read is seen: by the watch while the
// source's times are those of the current second, by the times after it.
// Needs root, a loop device and mkfs.ext4.
TEST_F(Faults, AWriteOnWholeSecondTimesIsSeen)
{
    ScratchDir dir;
    const LoopFileSystem disk(LoopFileSystem::ext4WholeSeconds, dir.outside("disk.img"), dir.work());
    if (!disk.ready()) {
        GTEST_SKIP() << disk.refusal();
    }
    const std::string source = patternSource(1003);
    dir.write("src.bin", source);
    struct stat status {};
    ASSERT_EQ(stat(dir.path("src.bin").c_str(), &status), 0);
    ASSERT_EQ(status.st_ctim.tv_nsec, 0) << "the file system keeps times finer than a second";
    // The copy's second read is read 4.
    const ToolResult result = runWithFault(dir, "read:4:rewrite");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, changedReport(1003, source));
}

// A FUSE daemon keeps a file's times as it likes: fusefat never moves
// them on a write. The watch is made however old the times look (fstat 1
// makes them ten seconds old), and sees a write to bytes both passes had
// read. Needs root, fusefat and mkfs.fat.
TEST_F(Faults, AWriteIsSeenWhereADaemonKeepsTheTimes)
{
    ScratchDir dir;
    const FuseFatDisk disk(dir.outside("fat.img"), dir.work());
    if (!disk.ready()) {
        GTEST_SKIP() << disk.refusal();
    }
    const std::string source = patternSource(1003);
    dir.write("src.bin", source);
    // The copy's second read is read 4.
    const ToolResult result = runWithFault(dir, "fstat:1:aged,read:4:rewrite");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, changedReport(1003, source));
}

// An 8 KiB card.bin in dir, with a loop device over it, beside src.bin
// holding kSource.
std::unique_ptr<LoopDevice> cardWithSource(const ScratchDir& dir)
{
    dir.write("card.bin", std::string(8192, '\0'));
    dir.write("src.bin", kSource);
    return std::make_unique<LoopDevice>(dir.path("card.bin"));
}

// A device's image is synced and read back before status 0: a write error
// at the kernel's last flush, or a read error in the read-back, is the
// run's failure. Needs root and a loop device.
TEST_F(Faults, ADeviceOutputIsSyncedAndReadBackBeforeStatusZero)
{
    ScratchDir dir;
    const std::unique_ptr<LoopDevice> card = cardWithSource(dir);
    if (card->path().empty()) {
        GTEST_SKIP() << card->refusal();
    }
    const ToolResult written = dir.run({"-o", card->path(), "src.bin"});
    EXPECT_EQ(written.status, 0) << written.out;
    EXPECT_EQ(written.out, fullReport("src.bin", card->path(), 1000, kImageChecksum, kHeaderChecksum));
    EXPECT_TRUE(dir.read("card.bin").substr(0, kImage.size()) == kImage);

    for (const char* fault : {"sync_file_range:1:errno:EIO", "fsync:1:errno:EIO", "directread:1:errno:EIO"}) {
        SCOPED_TRACE(fault);
        const ToolResult lost = runWithFault(dir, fault, {"-o", card->path(), "src.bin"});
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(lost.out, reportThrough("src.bin", card->path(), 1000, kImageChecksum, kHeaderChecksum) +
                                "Output file write failed[error: Input/output error]\n");
    }
}

// What the device holds once synced is what is read back: a byte changed
// in its file while the tool is held at the sync, where the device's page
// cache still holds the byte written, fails the run, in the block or in
// the data; so does a device that ends before the image. The rest of the
// image's last sector is not the image's. Needs root and a loop device.
TEST_F(Faults, ADeviceThatReadsBackOtherBytesFailsTheRun)
{
    const struct {
        const char* name;
        const char* faults;
        long changedAt;  // the byte of the device changed while held, or -1
        int status;
    } cases[] = {
        {"a byte of the block's zeros", "fsync:1:hold", 100, 1},
        {"a byte of the trailer", "fsync:1:hold", 500, 1},
        {"a byte of the data", "fsync:1:hold", 512 + 600, 1},
        {"the image's last byte", "fsync:1:hold", 1511, 1},
        {"a byte after the image", "fsync:1:hold", 1512, 0},
        // Its first read gives one sector, its second nothing.
        {"the device ends after a sector", "directread:1:short:512,directread:2:eof", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::unique_ptr<LoopDevice> card = cardWithSource(dir);
        if (card->path().empty()) {
            GTEST_SKIP() << card->refusal();
        }
        ToolHold hold(dir);
        std::thread changer([&] {
            if (hold.waitUntilHeld()) {
                const int fd = open(dir.path("card.bin").c_str(), O_RDWR | O_CLOEXEC);
                const unsigned char other = 0x5A;
                EXPECT_EQ(pwrite(fd, &other, 1, c.changedAt), 1);
                close(fd);
                hold.release();
            }
        });
        RunOptions options;
        options.env.push_back(hold.env());
        const ToolResult result = runWithFault(dir, c.faults, {"-o", card->path(), "src.bin"}, "", options);
        hold.endWait();
        changer.join();
        EXPECT_EQ(result.status, c.status);
        const std::string expected =
            c.status == 0
                ? fullReport("src.bin", card->path(), 1000, kImageChecksum, kHeaderChecksum)
                : reportThrough("src.bin", card->path(), 1000, kImageChecksum, kHeaderChecksum) +
                      "Output device read back other bytes than were written: " + card->path() + "\n";
        EXPECT_EQ(result.out, expected);
    }
}

// Storage in use that comes to rest on a device output during the run
// fails it: a loop device bound over the card's second half, which holds
// a file system, and mounted while the tool is held at its sync. The
// run's own hold on the card keeps out a mount of the card, not this.
// Needs root, loop devices and mkfs.ext4.
TEST_F(Faults, StorageTakenOverADeviceOutputDuringTheRunFailsIt)
{
    ScratchDir dir;
    constexpr unsigned long long kHalf = 2ULL << 20;
    dir.write("card.bin", std::string(2 * kHalf, '\0'));
    dir.write("src.bin", kSource);
    {
        const LoopDevice secondHalf(dir.path("card.bin"), false, -1, kHalf);
        if (secondHalf.path().empty()) {
            GTEST_SKIP() << secondHalf.refusal();
        }
        if (!succeeds({"mkfs.ext4", "-q", "-F", secondHalf.path()})) {
            GTEST_SKIP() << "mkfs.ext4 failed or is missing (Debian's e2fsprogs)";
        }
    }
    const LoopDevice card(dir.path("card.bin"));
    if (card.path().empty()) {
        GTEST_SKIP() << card.refusal();
    }
    ToolHold hold(dir);
    std::unique_ptr<LoopDevice> over;
    std::unique_ptr<Mount> mounted;
    std::thread taker([&] {
        if (hold.waitUntilHeld()) {
            over = std::make_unique<LoopDevice>(card.path(), false, -1, kHalf);
            if (!over->path().empty()) {
                mounted = std::make_unique<Mount>(dir.path("mnt"), "ext4", over->path(), "");
            }
            hold.release();
        }
    });
    RunOptions options;
    options.env.push_back(hold.env());
    const ToolResult result = runWithFault(dir, "fsync:1:hold", {"-o", card.path(), "src.bin"}, "", options);
    hold.endWait();
    taker.join();
    ASSERT_TRUE(over != nullptr && !over->path().empty()) << (over ? over->refusal() : "never held");
    ASSERT_TRUE(mounted->mounted()) << mounted->refusal();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, reportThrough("src.bin", card.path(), 1000, kImageChecksum, kHeaderChecksum) +
                              "Output file write failed[error: Device or resource busy]\n");
    mounted.reset();
}

// A disk source written through its partition during the run, to bytes
// that both passes had read, is seen: the disk's own node keeps its times,
// but the partition's node, as the kernel names it in /dev, is watched
// too. The write comes while the tool is held at the output's sync. Needs
// root and loop devices.
TEST_F(Faults, ADiskSourceWrittenThroughItsPartitionIsSeen)
{
    constexpr size_t kDiskSize = size_t{4} << 20;
    ScratchDir dir;
    const std::string bytes = patternSource(kDiskSize);
    dir.write("disk.img", bytes);
    const LoopDevice disk(dir.path("disk.img"), true);
    if (disk.path().empty()) {
        GTEST_SKIP() << disk.refusal();
    }
    if (!addPartition(disk.path(), 1, 2048, 2048, dir.path("p1"))) {
        GTEST_SKIP() << "the kernel made no partitions on " << disk.path();
    }
    struct stat p1 {};
    ASSERT_EQ(stat(dir.path("p1").c_str(), &p1), 0);
    char named[4096];
    const std::string sysfs =
        "/sys/dev/block/" + std::to_string(major(p1.st_rdev)) + ":" + std::to_string(minor(p1.st_rdev));
    ASSERT_NE(realpath(sysfs.c_str(), named), nullptr) << sysfs;
    const std::string node = "/dev/" + std::string(std::strrchr(named, '/') + 1);
    struct stat nodeStatus {};
    if (stat(node.c_str(), &nodeStatus) != 0 || nodeStatus.st_rdev != p1.st_rdev) {
        GTEST_SKIP() << "no node " << node << " of the partition in /dev";
    }
    dir.write("card.bin", std::string(kDiskSize + 4096, '\0'));
    const LoopDevice card(dir.path("card.bin"));
    if (card.path().empty()) {
        GTEST_SKIP() << card.refusal();
    }
    // The partition is kept open until the run ends, so that its last close
    // does not write the byte back to the disk's file, whose times the tool
    // would see move.
    ToolHold hold(dir);
    int written = -1;
    std::thread writer([&] {
        if (hold.waitUntilHeld()) {
            written = open(node.c_str(), O_WRONLY | O_CLOEXEC);
            const unsigned char other = 0x5A;
            EXPECT_EQ(pwrite(written, &other, 1, 0), 1);
            hold.release();
        }
    });
    RunOptions options;
    options.env.push_back(hold.env());
    const ToolResult result =
        runWithFault(dir, "fsync:1:hold", {"-o", card.path(), disk.path()}, "", options);
    hold.endWait();
    writer.join();
    close(written);
    const uint32_t imageChecksum = wordSum(bytes);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, reportThrough(disk.path(), card.path(), kDiskSize, imageChecksum,
                                        headerSum(kDiskSize, imageChecksum)) +
                              "Source file changed during the build: " + disk.path() + "\n");
}

// A sync or a read-back that takes long, after a copy that did not, shows
// on the line as its step once the run has lasted a second, as a card's
// does when the page cache took the copy at once: the step's first call
// waits 1.2 s. A quick sync shows nothing. Needs root and a loop device.
TEST_F(Faults, ALongSyncOrReadBackShowsOnTheLine)
{
    ScratchDir dir;
    const std::unique_ptr<LoopDevice> card = cardWithSource(dir);
    if (card->path().empty()) {
        GTEST_SKIP() << card->refusal();
    }
    RunOptions options;
    options.stderrTerminal = true;
    // A quick sync after a quick copy shows nothing.
    const ToolResult quick =
        runWithFault(dir, "sync_file_range:1:pause:0", {"-o", card->path(), "src.bin"}, "", options);
    EXPECT_EQ(quick.status, 0) << quick.out;
    EXPECT_EQ(quick.err, "");
    const struct {
        const char* fault;
        const char* step;
        int columns;  // the terminal's width, 0 for the usual 80
    } cases[] = {
        {"sync_file_range:1:pause:1200", " MB/s, syncing", 0},
        {"directread:1:pause:1200", " MB/s, verifying", 0},
        // Narrower, the line drops the byte counts, then the rate.
        {"sync_file_range:1:pause:1200", " MB/s, syncing", 40},
        {"directread:1:pause:1200", "100%, verifying", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + ", " + std::to_string(c.columns) + " columns");
        options.terminalColumns = c.columns;
        const ToolResult result = runWithFault(dir, c.fault, {"-o", card->path(), "src.bin"}, "", options);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, fullReport("src.bin", card->path(), 1000, kImageChecksum, kHeaderChecksum));
        const std::vector<std::string> lines = drawnLines(result.err);
        ASSERT_GE(lines.size(), 2U) << result.err;
        if (c.columns == 20) {
            EXPECT_EQ(lines[0], c.step) << result.err;
            continue;
        }
        if (c.columns == 40) {
            double rate = -1;
            char step[16] = "";
            EXPECT_EQ(std::sscanf(lines[0].c_str(), "100%%, %lf MB/s, %15s", &rate, step), 2) << lines[0];
            EXPECT_STREQ(step, "syncing") << lines[0];
            EXPECT_LT(lines[0].size(), 40U) << lines[0];
            continue;
        }
        const std::string head = "Written 1512 of 1512 bytes (100%), ";
        const std::string tail = c.step;
        EXPECT_EQ(lines[0].substr(0, head.size()), head) << result.err;
        EXPECT_GE(lines[0].size(), head.size() + tail.size()) << result.err;
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), tail.size())), tail)
            << result.err;
        EXPECT_EQ(lines.back(), "") << result.err;
    }
}

// A copy that takes more than a second shows its progress on standard
// error, when that is a terminal in whose foreground the tool runs, and
// takes the line away before the report ends, or before a failure's line;
// anywhere else, standard error stays empty, and so it does for a copy
// that takes less than a second. A background job draws nothing, where a
// write would stop it (stty tostop); on a narrow terminal the line is cut
// so that it never wraps. The copy's first read waits 1.2 s, so the rate
// shown is at most the bytes written over 1.2 s. The clock is looked at
// once at the start and then once every 256 KiB written: twice for a quick
// copy that writes 1020 chunks (510 KiB), three times if it were every
// 255 KiB.
TEST_F(Faults, ALongCopyShowsItsProgressOnATerminalOnly)
{
    constexpr int64_t kSize = 1 << 20;
    const std::string source = patternSource(kSize);
    const uint32_t imageChecksum = wordSum(source);
    const uint32_t headerChecksum = headerSum(kSize, imageChecksum);
    const std::string slow = "read:2049:pause:1200";
    const struct {
        const char* name;
        std::string faults;
        bool terminal;
        bool background;
        int columns;
        bool drawn;
        std::string failure;  // the failure's line, or "" for none
    } cases[] = {
        {"foreground", slow, true, false, 0, true, ""},
        {"a file", slow, false, false, 0, false, ""},
        {"background", slow, true, true, 0, false, ""},
        {"20 columns", slow, true, false, 20, true, ""},
        // A fault that changes nothing: the block's write, at most 512.
        {"a quick copy", "write:1:short:512", true, false, 0, false, ""},
        {"a failure", slow + ",write:1000:errno:ENOSPC", true, false, 0, true,
         "Output file write failed[error: No space left on device]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("src.bin", source);
        RunOptions options;
        options.stderrTerminal = c.terminal;
        options.terminalBackground = c.background;
        options.terminalColumns = c.columns;
        options.env = {"FAULT_CLOCK_LOG=" + dir.outside("clock")};
        const ToolResult result = runWithFault(dir, c.faults, {"-o", "out.img", "src.bin"}, "", options);
        EXPECT_EQ(result.status, c.failure.empty() ? 0 : 1);
        EXPECT_EQ(result.out,
                  c.failure.empty()
                      ? fullReport("src.bin", "out.img", kSize, imageChecksum, headerChecksum)
                      : reportThrough("src.bin", "out.img", kSize, imageChecksum, headerChecksum) +
                            c.failure);
        const std::vector<std::string> lines = drawnLines(result.err);
        if (!c.drawn) {
            EXPECT_EQ(result.err, "");
            continue;
        }
        ASSERT_GE(lines.size(), 2U) << result.err;
        EXPECT_EQ(result.err.substr(0, 3), "\r\033[") << result.err;
        EXPECT_EQ(lines.back(), "") << result.err;
        if (c.columns != 0) {
            EXPECT_NE(lines[0], "") << result.err;
            for (const std::string& line : lines) {
                EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << line;
            }
            continue;
        }
        long long written = 0;
        long long total = 0;
        long long percent = 0;
        double rate = 0;
        ASSERT_EQ(std::sscanf(lines[0].c_str(), "Written %lld of %lld bytes (%lld%%), %lf MB/s", &written,
                              &total, &percent, &rate),
                  4)
            << lines[0];
        EXPECT_EQ(total, 1049088);
        EXPECT_EQ(percent, written * 100 / total);
        EXPECT_LE(rate, static_cast<double>(written) / 1.2e6 + 0.05) << lines[0];
    }
    // A quick copy's looks at the clock, counted by the fault library.
    ScratchDir dir;
    dir.write("src.bin", source.substr(0, 1019 * 512));
    RunOptions options;
    options.stderrTerminal = true;
    options.env = {"FAULT_CLOCK_LOG=" + dir.outside("clock")};
    ASSERT_EQ(runWithFault(dir, "write:1:short:512", {"-o", "out.img", "src.bin"}, "", options).status, 0);
    std::ifstream log(dir.outside("clock"));
    long looks = 0;
    for (std::string line; std::getline(log, line);) {
        ++looks;
    }
    EXPECT_EQ(looks, 2);
}

// The line is first drawn once the copy has lasted a second, then at most
// four times a second, at the clock's looks every 256 KiB written, and
// shows the rate over the whole copy so far. Here the clock moves on
// 100 ms at each look, so 256 KiB take 0.1 s: drawn at the tenth look,
// then at every third (1.3 s, 1.6 s, ...), always at 2.6 MB/s.
TEST_F(Faults, TheLineIsRedrawnFourTimesASecondWithTheRateSoFar)
{
    constexpr int64_t kSize = 8 << 20;
    const std::string source = patternSource(kSize);
    ScratchDir dir;
    dir.write("src.bin", source);
    RunOptions options;
    options.stderrTerminal = true;
    options.env = {"FAULT_CLOCK_STEP=100000000"};
    const ToolResult result =
        runWithFault(dir, "write:1:short:512", {"-o", "out.img", "src.bin"}, "", options);
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<std::string> expected;
    for (const int look : {10, 13, 16, 19, 22, 25, 28, 31}) {
        const int64_t written = int64_t{look} * 262144;
        expected.push_back("Written " + std::to_string(written) + " of 8389120 bytes (" +
                           std::to_string(written * 100 / 8389120) + "%), 2.6 MB/s");
    }
    expected.emplace_back("");
    EXPECT_EQ(drawnLines(result.err), expected) << result.err;
}

// Two whole blocks that trade places between the passes keep the count and
// the checksum, whose words are the same; the hash must see the order.
TEST_F(Faults, BlocksThatTradePlacesAreCaught)
{
    const std::string source = scatteredBytes(2048);
    ScratchDir dir;
    dir.write("src.bin", source);
    // Four reads in each pass; the copy's second and third trade places.
    const ToolResult result = runWithFault(dir, "read:6:trade");
    const std::string copied =
        source.substr(0, 512) + source.substr(1024, 512) + source.substr(512, 512) + source.substr(1536);
    ASSERT_EQ(wordSum(copied), wordSum(source));
    const uint32_t imageChecksum = wordSum(source);
    const uint32_t headerChecksum = headerSum(2048, imageChecksum);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, changedReport(2048, source));
    EXPECT_TRUE(dir.read("out.img") ==
                imageOf(source, imageChecksum, headerChecksum).substr(0, 512) + copied);
}

// Without a watch the tool runs as before: a watch that cannot be had, or a
// character device, whose watch is not read, must not leave the tool
// reading something else in its place, such as standard input, which holds
// bytes here.
TEST_F(Faults, RunsWithoutAWatch)
{
    const struct {
        const char* faults;  // empty for none
        const char* src;
        int64_t size;
    } cases[] = {
        {"fstat:1:fresh,inotify_init1:1:errno:EMFILE", "src.bin", 3},
        // The open file's name under /proc, then the source's own name.
        {"fstat:1:fresh,inotify_add_watch:1:errno:ENOSPC,inotify_add_watch:2:errno:ENOSPC", "src.bin", 3},
        {"", "/dev/null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + std::string(" ") + c.faults);
        ScratchDir dir;
        dir.write("src.bin", "abc");
        RunOptions options;
        options.stdinIsPipe = true;
        options.stdinBytes = "hi\n";
        const std::vector<std::string> args = {"-o", "out.img", c.src};
        const ToolResult result =
            *c.faults != '\0' ? runWithFault(dir, c.faults, args, "", options) : dir.run(args, options);
        const uint32_t headerChecksum = headerSum(static_cast<size_t>(c.size), 0);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, fullReport(c.src, "out.img", c.size, 0, headerChecksum));
        EXPECT_EQ(dir.read("out.img"), imageOf(c.size == 0 ? "" : "abc", 0, headerChecksum));
    }
}

struct VerifyFaultCase {
    const char* faults;
    std::vector<std::string> args;
    std::string out;
    int status;
};

// The verifier under reads that come back short, as from a pipe or over
// ssh, and that fail part-way.
TEST_F(Faults, TheVerifierReadsWhateverTheReadsReturn)
{
    ScratchDir dir;
    dir.write("src.bin", kSource);
    ASSERT_EQ(dir.run({"-o", "fw.img", "src.bin"}).status, 0);
    const std::string big = patternSource(150000);
    dir.write("big.bin", big);
    ASSERT_EQ(dir.run({"-o", "big.img", "big.bin"}).status, 0);
    const VerifyFaultCase cases[] = {
        {"read:1:short:100,read:2:short:1,read:3:short:300", {"fw.img"}, "fw.img: OK\n", 0},
        {"read:1:short:511", {"-p", "fw.img"}, "fw.img: OK\n", 0},
        // Reads that end inside a word of the data, so that the next one
        // starts at a word of the buffer with the sum inside a word.
        {"read:1:short:514,read:2:short:1001", {"big.img"}, "big.img: OK\n", 0},
        // A file that cannot be read to its end shows nothing more.
        {"read:2:errno:EIO", {"-s", "big.img"}, "big.img: FAILED (cannot read: Input/output error)\n", 2},
        {"read:1:short:600,read:2:errno:EIO",
         {"-s", "fw.img"},
         "fw.img: FAILED (cannot read: Input/output error)\n",
         2},
    };
    for (const VerifyFaultCase& c : cases) {
        SCOPED_TRACE(c.faults);
        const ToolResult result = runWithFault(dir, c.faults, c.args, verifyBinary());
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
