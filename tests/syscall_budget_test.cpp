// SPDX-License-Identifier: MIT
// The tool's cost is its system calls: two reads of 512 bytes for every
// chunk of the source and one write, nothing more, and a fixed few per run
// for watching the source. Counted under strace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

struct Syscall {
    std::string name;
    long fd;       // the first argument, where it is a number
    long lastArg;  // the last argument, where it is a number
    long result;
};

// One strace line, such as: read(3, ""..., 512) = 512
Syscall parseLine(const std::string& line)
{
    Syscall call{line.substr(0, line.find('(')), -1, -1, -1};
    const size_t open = line.find('(');
    const size_t equals = line.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos) {
        return call;
    }
    call.fd = std::strtol(line.c_str() + open + 1, nullptr, 10);
    const size_t close = line.rfind(')', equals);
    const size_t comma = line.rfind(", ", close);
    if (comma != std::string::npos && comma > open) {
        call.lastArg = std::strtol(line.c_str() + comma + 2, nullptr, 10);
    }
    call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    return call;
}

class SyscallBudget : public testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer runtime makes calls of its own";
#endif
        SKIP_UNDER_EMULATION("strace would count the emulator's calls");
        strace_ = findOnPath("strace");
        if (strace_.empty()) {
            GTEST_SKIP() << "strace is not installed; the system-call budget is not checked";
        }
    }

    // Runs a tool in dir under strace, which writes its trace beside it.
    ToolResult traced(const ScratchDir& dir, const std::vector<std::string>& args,
                      const std::string& binary = "") const
    {
        return dir.run(args, tracing(dir, binary));
    }

    RunOptions tracing(const ScratchDir& dir, const std::string& binary = "") const
    {
        RunOptions options;
        options.wrapper = {strace_, "-qq", "-s", "0", "-o", dir.outside("trace")};
        options.binary = binary;
        return options;
    }

private:
    std::string strace_;
};

TEST_F(SyscallBudget, TwoReadsAndOneWritePerChunk)
{
    constexpr long kSourceSize = 1000003;
    constexpr long kChunks = (kSourceSize + 511) / 512;  // 1954
    ScratchDir dir;
    dir.write("src.bin", patternSource(kSourceSize));
    const ToolResult result = traced(dir, {"-o", "out.img", "src.bin"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    std::ifstream trace(dir.outside("trace"));
    bool sourceOpen = false;
    long srcFd = -1;
    long dstFd = -1;
    long watchFd = -1;
    long mountTableFd = -1;
    std::map<std::string, long> counts;
    long sourceReads = 0;
    long watchReads = 0;
    long outputWrites = 0;
    for (std::string line; std::getline(trace, line);) {
        const Syscall call = parseLine(line);
        if (!sourceOpen) {
            if (call.name == "openat" && line.find("\"src.bin\"") != std::string::npos) {
                sourceOpen = true;
                srcFd = call.result;
            }
            continue;
        }
        ++counts[call.name];
        if (call.name == "openat" && line.find("\"out.img\"") != std::string::npos) {
            dstFd = call.result;
        } else if (call.name == "openat" && line.find("\"/proc/self/mountinfo\"") != std::string::npos) {
            // Read to tell an ext4 mount from an ext3 one, for a source just
            // written on ext4.
            mountTableFd = call.result;
        } else if (call.name == "inotify_init1") {
            watchFd = call.result;
        } else if (call.name == "read" && call.fd == watchFd) {
            ++watchReads;
        } else if (call.name == "read" && call.fd == mountTableFd) {
            continue;
        } else if (call.name == "read") {
            ASSERT_EQ(call.fd, srcFd) << line;
            ASSERT_EQ(call.lastArg, 512) << line;
            ++sourceReads;
        } else if (call.name == "write" && call.fd != 1) {
            ASSERT_EQ(call.fd, dstFd) << line;
            ASSERT_LE(call.lastArg, 512) << line;
            ++outputWrites;
        }
    }
    ASSERT_TRUE(sourceOpen) << "the trace never shows the source being opened";
    EXPECT_EQ(sourceReads, 2 * kChunks);
    EXPECT_EQ(outputWrites, kChunks + 1);
    EXPECT_EQ(counts["lseek"], 3);
    // The watch, made only while the source's times could hide a write,
    // which depends on when the run starts: all of it or nothing.
    const long watchCalls = counts["inotify_init1"];
    EXPECT_TRUE(watchCalls == 0 || watchCalls == 1) << watchCalls;
    EXPECT_EQ(counts["inotify_add_watch"], watchCalls);
    EXPECT_EQ(watchReads, watchCalls);
    // A regular file is left to the kernel's writeback, and is not read
    // back (every read above is the source's); only a device is synced.
    for (const char* name :
         {"mmap", "munmap", "mremap", "brk", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev",
          "sendfile", "splice", "copy_file_range", "fsync", "fdatasync", "sync_file_range"}) {
        EXPECT_EQ(counts[name], 0) << name;
    }
}

// The watch is left out only when the kernel has just granted a read
// lease, which it does only while no one has the source open for writing,
// and the source's times will show every later write: times older than
// the current step of their file system's clock (a tick, 10 ms on exFAT,
// two seconds for whole seconds or FAT), or multigrain times at any age
// (tmpfs, btrfs, XFS and ext4 mounts from Linux 6.13, but not ext3).
// The fault library gives the source times of each kind and the kernel
// release of the row's choice ("" for this one's); a pinned clock stands
// 5 ms after times pinned on a 10 ms or 100 ms step, so that the step,
// not the tick, decides.
TEST_F(SyscallBudget, TheWatchIsLeftOutOnlyUnderAGrantedReadLease)
{
    enum Place { scratch, tmpfs, ext4, ext3 };
    const struct {
        const char* fault;
        const char* kernel;
        const char* clock;
        Place place;
        bool heldForWriting;  // by this test, through the run
        long leaseCalls;      // asks for a read lease
        long watchCalls;
    } cases[] = {
        {"fstat:1:fresh", "6.12.0", "", scratch, false, 0, 1},
        {"fstat:1:aged", "6.12.0", "", scratch, false, 1, 0},
        {"fstat:1:aged", "6.12.0", "", scratch, true, 1, 1},
        // A lease that cannot be had, for a file of another user: the
        // fault library answers, so the trace shows no ask.
        {"fstat:1:aged,readlease:1:errno:EACCES", "6.12.0", "", scratch, false, 0, 1},
        {"fstat:1:whole:1", "6.12.0", "", scratch, false, 0, 1},
        {"fstat:1:whole:2", "6.12.0", "", scratch, false, 0, 1},
        // Past the tick, within exFAT's 10 ms step; then past that step.
        // The magic decides even for times that look finer.
        {"fstatfs:1:magic:0x2011BAB0,fstat:1:pin:520000000", "6.12.0", "525000000", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x2011BAB0,fstat:1:pin:520000000", "6.12.0", "530000000", scratch, false, 1, 0},
        {"fstatfs:1:magic:0x2011BAB0,fstat:1:pin:520000001", "6.12.0", "525000000", scratch, false, 0, 1},
        // FAT keeps times to two seconds, whatever they look like: times of
        // tenths at 0.5 s are within the step that 1.5 s lies in, and
        // before the one of 2.1 s.
        {"fstatfs:1:magic:0x4d44,fstat:1:pin:500000000", "6.12.0", "1500000000", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x4d44,fstat:1:pin:500000000", "6.12.0", "2100000000", scratch, false, 1, 0},
        // Fresh times are multigrain from 6.13 only on the file systems that
        // keep them: not on FAT, exFAT or f2fs.
        {"fstatfs:1:magic:0x4d44,fstat:1:fresh", "6.13.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x2011BAB0,fstat:1:fresh", "6.13.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0xF2F52010,fstat:1:fresh", "6.13.0", "", scratch, false, 0, 1},
        // Times of a file system that keeps tenths of a second show their
        // step; fine times pinned the same are past their tick.
        {"fstat:1:pin:500000000", "6.12.0", "505000000", scratch, false, 0, 1},
        {"fstat:1:pin:500000000", "6.12.0", "600000000", scratch, false, 1, 0},
        {"fstat:1:pin:500000001", "6.12.0", "505000000", scratch, false, 1, 0},
        // File systems whose times a daemon or a server keeps are watched at
        // any age: SMB, SMB2, CIFS, AFS, NFS, FUSE, 9p and Ceph.
        {"fstatfs:1:magic:0x517B,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0xFE534D42,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0xFF534D42,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x5346414F,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x6969,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x65735546,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x01021997,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstatfs:1:magic:0x00C36400,fstat:1:aged", "6.12.0", "", scratch, false, 0, 1},
        {"fstat:1:fresh", "", "", tmpfs, false, 1, 0},
        {"fstat:1:fresh", "", "", tmpfs, true, 1, 1},
        // Multigrain times from 6.13 on: not on a 5.15, whose minor is
        // larger; a 7.0 has them.
        {"fstat:1:fresh", "5.15.0", "", tmpfs, false, 0, 1},
        {"fstat:1:fresh", "6.13.0", "", tmpfs, false, 1, 0},
        {"fstat:1:fresh", "7.0.0", "", tmpfs, false, 1, 0},
        {"fstat:1:aged", "", "", tmpfs, true, 1, 1},
        {"fstat:1:whole:1", "", "", tmpfs, false, 0, 1},
        {"fstat:1:fresh", "6.12.0", "", tmpfs, false, 0, 1},
        {"fstat:1:fresh", "", "", ext4, false, 1, 0},
        {"fstat:1:fresh", "", "", ext4, true, 1, 1},
        {"fstat:1:fresh", "", "", ext3, false, 0, 1},
    };
    std::string whyNotTmpfs;
    const std::string fine = fineTimesFolder(&whyNotTmpfs);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " kernel " + c.kernel + " clock " + c.clock + " place " +
                     std::to_string(c.place) + (c.heldForWriting ? " held" : ""));
        if (c.place == tmpfs && fine.empty()) {
            std::printf("row skipped: %s\n", whyNotTmpfs.c_str());
            continue;
        }
        ScratchDir dir(c.place == tmpfs ? fine.c_str() : nullptr);
        std::unique_ptr<LoopFileSystem> disk;
        if (c.place == ext4 || c.place == ext3) {
            disk = std::make_unique<LoopFileSystem>(c.place == ext4 ? LoopFileSystem::ext4
                                                                    : LoopFileSystem::ext3,
                                                    dir.outside("disk.img"), dir.work());
            if (!disk->ready()) {
                std::printf("row skipped: %s\n", disk->refusal().c_str());
                continue;
            }
        }
        dir.write("src.bin", "abc");
        const int writer = c.heldForWriting ? open(dir.path("src.bin").c_str(), O_WRONLY | O_CLOEXEC) : -1;
        ASSERT_TRUE(!c.heldForWriting || writer != -1) << "the source could not be held open for writing";
        RunOptions options = tracing(dir);
        options.env.push_back(std::string("FAULT_KERNEL=") + c.kernel);
        options.env.push_back(std::string("FAULT_CLOCK=") + c.clock);
        const ToolResult result = runWithFaults(dir, c.fault, {"-o", "out.img", "src.bin"}, options);
        if (writer != -1) {
            close(writer);
        }
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        std::ifstream trace(dir.outside("trace"));
        std::map<std::string, long> counts;
        long leaseCalls = 0;
        for (std::string line; std::getline(trace, line);) {
            ++counts[parseLine(line).name];
            leaseCalls += line.find("F_SETLEASE, F_RDLCK") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(leaseCalls, c.leaseCalls);
        EXPECT_EQ(counts["inotify_init1"], c.watchCalls);
        EXPECT_EQ(counts["inotify_add_watch"], c.watchCalls);
    }
}

// The output is decided with one look at its name, to keep a disk from
// being opened for writing, and a write lease, which the kernel grants
// only while no one else has the file open: nothing more for a new output
// or an existing one that nobody holds. An existing one is decided on a
// read-only descriptor, and opened for writing, emptied, through /proc only
// then; a new one is made, and has nothing to empty.
TEST_F(SyscallBudget, TheOutputIsDecidedByALeaseAlone)
{
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing output" : "a new output");
        ScratchDir dir;
        dir.write("src.bin", patternSource(1000));
        if (existing) {
            dir.write("out.img", kKeep);
        }
        const ToolResult result = traced(dir, {"-o", "out.img", "src.bin"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        std::ifstream trace(dir.outside("trace"));
        long probeFd = -1;
        long dstFd = -1;
        std::vector<std::string> calls;
        for (std::string line; std::getline(trace, line);) {
            const Syscall call = parseLine(line);
            const bool named = line.find("\"out.img\"") != std::string::npos ||
                               (probeFd != -1 && line.find("\"/proc/self/fd/" + std::to_string(probeFd) +
                                                           "\"") != std::string::npos);
            if (named && call.name == "openat") {
                (line.find("O_RDONLY") != std::string::npos ? probeFd : dstFd) = call.result;
            }
            if ((named || (call.fd != -1 && (call.fd == dstFd || call.fd == probeFd))) &&
                call.name != "write") {
                calls.push_back(line.substr(0, line.find(" = ")));
            }
        }
        const std::string probe = std::to_string(probeFd);
        const std::string fd = std::to_string(dstFd);
        const std::vector<std::string> expected =
            existing ? std::vector<std::string>{
                           "newfstatat(AT_FDCWD, \"out.img\", {",
                           "openat(AT_FDCWD, \"out.img\", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC)",
                           "newfstatat(" + probe + ", \"\", ",
                           "fcntl(" + probe + ", F_SETSIG, SIGURG)",
                           "fcntl(" + probe + ", F_SETLEASE, F_WRLCK)",
                           "fcntl(" + probe + ", F_SETLEASE, F_UNLCK)",
                           "openat(AT_FDCWD, \"/proc/self/fd/" + probe + "\", O_WRONLY|O_NOCTTY|O_TRUNC|O_CLOEXEC)",
                           "close(" + fd + ")",
                       }
                     : std::vector<std::string>{
                           "newfstatat(AT_FDCWD, \"out.img\", 0x",
                           "openat(AT_FDCWD, \"out.img\", O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_CLOEXEC, 0644)",
                           "newfstatat(" + fd + ", \"\", ",
                           "fcntl(" + fd + ", F_SETSIG, SIGURG)",
                           "fcntl(" + fd + ", F_SETLEASE, F_WRLCK)",
                           "fcntl(" + fd + ", F_SETLEASE, F_UNLCK)",
                           "close(" + fd + ")",
                       };
        ASSERT_EQ(calls.size(), expected.size()) << testing::PrintToString(calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].rfind(expected[i], 0), 0u) << calls[i];
        }
    }
}

// A disk that is refused as in use is never opened for writing, since
// udev would take the close of such a descriptor for a change and probe
// the disk again. Needs root, loop devices and mkfs.ext4.
TEST_F(SyscallBudget, ARefusedDiskIsNeverOpenedForWriting)
{
    ScratchDir dir;
    const LoopFileSystem disk(LoopFileSystem::ext4OnPartition, dir.path("disk.img"), dir.path("mnt"));
    if (!disk.ready()) {
        GTEST_SKIP() << disk.refusal();
    }
    dir.write("fw.bin", "abc");
    for (const std::string& dst : {disk.loopPath(), disk.partitionPath(1)}) {
        SCOPED_TRACE(dst);
        const ToolResult result = traced(dir, {"-o", dst, "fw.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(
            result.out.find("Cannot create output file: " + dst + "  [error: Device or resource busy]\n"),
            std::string::npos)
            << result.out;
        std::ifstream trace(dir.outside("trace"));
        int opens = 0;
        for (std::string line; std::getline(trace, line);) {
            if (parseLine(line).name == "openat") {
                ++opens;
                EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
                EXPECT_EQ(line.find("O_RDWR"), std::string::npos) << line;
            }
        }
        EXPECT_GT(opens, 0) << "the trace shows no open at all";
    }
}

// A device is read back once synced, past the page cache, in reads of a
// mebibyte and then of the image's last logical blocks, and nothing of it
// is read before. Needs root and a loop device, whose logical block size
// sysfs gives (512 unless the loop driver took its file's device's).
TEST_F(SyscallBudget, ADeviceIsReadBackPastThePageCacheAfterItsSync)
{
    constexpr long kPiece = 1048576;
    ScratchDir dir;
    dir.write("card.bin", std::string(4 * kPiece, '\0'));
    dir.write("src.bin", patternSource(2 * kPiece + 1000));
    const LoopDevice card(dir.path("card.bin"));
    if (card.path().empty()) {
        GTEST_SKIP() << card.refusal();
    }
    long blockSize = 0;
    const std::string device = card.path().substr(card.path().rfind('/') + 1);
    std::ifstream("/sys/block/" + device + "/queue/logical_block_size") >> blockSize;
    ASSERT_GT(blockSize, 0) << "sysfs gives no logical block size for " << card.path();
    const ToolResult result = traced(dir, {"-o", card.path(), "src.bin"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    std::ifstream trace(dir.outside("trace"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);) {
        lines.push_back(line);
    }
    long dstFd = -1;
    for (const std::string& line : lines) {
        const Syscall call = parseLine(line);
        if (call.name == "fsync") {
            dstFd = call.fd;
        }
    }
    ASSERT_NE(dstFd, -1) << "the trace never shows the device being synced";
    bool synced = false;
    std::vector<std::string> after;
    std::vector<long> reads;
    for (const std::string& line : lines) {
        const Syscall call = parseLine(line);
        if (call.fd != dstFd || call.name == "openat") {
            continue;
        }
        if (!synced) {
            EXPECT_NE(call.name, "read") << "read before the sync: " << line;
            synced = call.name == "fsync";
            continue;
        }
        after.push_back(call.name);
        if (call.name == "fcntl") {
            EXPECT_NE(line.find("F_SETFL, O_RDONLY|O_DIRECT)"), std::string::npos) << line;
        } else if (call.name == "lseek") {
            EXPECT_NE(line.find(", 0, SEEK_SET)"), std::string::npos) << line;
        } else if (call.name == "read") {
            EXPECT_EQ(call.result, call.lastArg) << line;
            reads.push_back(call.lastArg);
        }
    }
    EXPECT_EQ(after, (std::vector<std::string>{"ioctl", "fcntl", "lseek", "read", "read", "read", "close"}));
    // 512 + 2 MiB + 1000 bytes: two mebibytes, then 1512 in whole blocks.
    EXPECT_EQ(reads, (std::vector<long>{kPiece, kPiece, (1512 + blockSize - 1) / blockSize * blockSize}));
}

// The verifier reads each image in 256 KiB reads, to its end.
TEST_F(SyscallBudget, TheVerifierReadsIn256KiBPieces)
{
    constexpr long kRead = 262144;
    ScratchDir dir;
    dir.write("src.bin", patternSource(3 * kRead + 1001));
    ASSERT_EQ(dir.run({"-o", "big.img", "src.bin"}).status, 0);
    const ToolResult result = traced(dir, {"big.img"}, verifyBinary());
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    std::ifstream trace(dir.outside("trace"));
    long imageFd = -1;
    std::vector<long> reads;
    for (std::string line; std::getline(trace, line);) {
        const Syscall call = parseLine(line);
        if (call.name == "openat" && line.find("\"big.img\"") != std::string::npos) {
            imageFd = call.result;
        } else if (call.name == "read" && imageFd != -1 && call.fd == imageFd) {
            EXPECT_EQ(call.lastArg, kRead) << line;
            reads.push_back(call.result);
        }
    }
    ASSERT_NE(imageFd, -1) << "the trace never shows the image being opened";
    EXPECT_EQ(reads, (std::vector<long>{kRead, kRead, kRead, 1001 + 512, 0}));
}

}  // namespace
