// SPDX-License-Identifier: MIT
// Running the built bootblock binary in a scratch directory of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

struct ToolResult {
    int status;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
    std::string argv0;  // the program name the tool was started with
};

// The status of a run that its terminal stopped.
inline constexpr int kStoppedByTerminal = 99;

struct RunOptions {
    std::vector<std::string> env;  // NAME=value pairs added to the environment
    // Standard input is /dev/null, or a pipe that a process of its own
    // fills with stdinBytes and, with stdinEndless, then with 0xFF bytes
    // for as long as the tool reads. An endless run that has not ended in
    // a minute is killed.
    // With stdinPauses, the process sends stdinBytes and then nothing
    // more, keeping the pipe open, until the tool has ended.
    bool stdinIsPipe = false;
    std::string stdinBytes;
    bool stdinEndless = false;
    bool stdinPauses = false;
    // Standard output goes here (/dev/full, say), opened for appending,
    // instead of being captured.
    std::string stdoutPath;
    // Standard output is a pipe of this many bytes (when not 0), set
    // non-blocking, that nobody reads until the tool has ended: a write
    // that finds it full fails with EAGAIN. out is what it holds then.
    int stdoutPipeCapacity = 0;
    // Standard output is a pseudo-terminal in raw mode, whose path the
    // tool finds in the argument "@tty@"; out is all that reached it.
    bool stdoutTerminal = false;
    // Standard error is a pseudo-terminal; err is all that reached it.
    // The terminal is the tool's controlling terminal, and the tool is in
    // its foreground, as in a shell.
    bool stderrTerminal = false;
    // The terminal's width, when not 0 (it has 24 rows).
    int terminalColumns = 0;
    // The tool runs as a background job of that terminal, under stty
    // tostop, as `bootblock ... &` does. A tool that the terminal stops
    // is killed, and its status is kStoppedByTerminal.
    bool terminalBackground = false;
    // A named pipe, in work(), that is opened for reading only once the
    // tool waits in its open for a reader; what comes out is kept in the
    // file lateFifoCopy.
    std::string lateFifoReader;
    std::string lateFifoCopy;
    // Standard descriptors (0 to 2) left closed in the tool.
    std::vector<int> closedDescriptors;
    // Runs the tool under this command (strace, valgrind); when empty, the
    // words of BOOTBLOCK_TEST_WRAPPER, if set. Under a wrapper, or under
    // the emulator the suite was built for, the tool's program name is its
    // path.
    std::vector<std::string> wrapper;
    // The program to run, when not bootblock.
    std::string binary;
    // The program name, when the tool is started directly; by default the
    // last part of its path.
    std::string programName;
    mode_t umask = 022;
    long descriptorLimit = 0;  // the tool's RLIMIT_NOFILE, when not 0
    // Runs the tool as this user and group, when not 0 (needs root).
    uid_t user = 0;
    // The tool sees an empty /dev, /proc or /sys, in a mount namespace of
    // its own (needs root).
    bool withoutDev = false;
    bool withoutProc = false;
    bool withoutSys = false;  // an empty /sys, the same way
    // /dev/null can be opened for reading only: an empty file bound
    // read-only over it, in a mount namespace of the tool's own (needs
    // root).
    bool readOnlyDevNull = false;
    // Files bound over others, {file, over}, in a mount namespace of the
    // tool's own (needs root): a sysfs that says what it should not. A run
    // with them that has not ended in a minute is killed.
    std::vector<std::pair<std::string, std::string>> binds;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. The tool runs in work(); its
// console is captured beside it, so work() holds only what the tool made.
class ScratchDir {
public:
    // In base, else in $TMPDIR or /tmp.
    explicit ScratchDir(const char* base = nullptr);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& work() const { return work_; }
    std::string path(const std::string& name) const { return work_ + "/" + name; }
    // A path beside work(), for files the tool must not see in its listing.
    std::string outside(const std::string& name) const { return root_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::vector<std::string> listing() const;  // sorted names in work()
    ToolResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

private:
    std::string root_;
    std::string work_;
};

// The first length bytes (fewer where it ends first) of the file or device
// at path, relative to dir's work() unless absolute.
std::string readFront(const ScratchDir& dir, const std::string& path, size_t length);

// A loop device bound to a file, unbound when the object goes. path() is
// empty when the system refused one, and refusal() says why.
class LoopDevice {
public:
    // With scanPartitions, partitions can be added to it. With a number,
    // the device numbered so, or the first free one above it. With an
    // offset or a size limit, the bytes of file from offset on, sizeLimit
    // of them (0 for all). With readOnly, bound to file opened read-only,
    // as losetup -r binds it: the kernel keeps the device read-only until
    // it is unbound.
    explicit LoopDevice(const std::string& file, bool scanPartitions = false, int number = -1,
                        unsigned long long offset = 0, unsigned long long sizeLimit = 0,
                        bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }

private:
    std::string path_;
    std::string refusal_;
};

// A zram disk of bytes bytes (a multiple of the page), a whole disk that
// is not a loop device, at /dev/zramN: one that hot_add makes, or else one
// that is present and unused. Reset, and removed if it was made, when the
// object goes. path() is empty when none could be had, and refusal() says
// why.
class ZramDisk {
public:
    explicit ZramDisk(unsigned long long bytes);
    ~ZramDisk();
    ZramDisk(const ZramDisk&) = delete;
    ZramDisk& operator=(const ZramDisk&) = delete;

    const std::string& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }

private:
    int number_ = -1;
    bool added_ = false;
    std::string path_;
    std::string refusal_;
};

// A loop device, or a file system on one, that could not be had skips the
// test and says why, rather than failing it: on a build machine other
// programs may hold every free loop device.
#define REQUIRE_LOOP(device)                                                                                 \
    if ((device).path().empty())                                                                             \
    GTEST_SKIP() << (device).refusal()
#define REQUIRE_FILE_SYSTEM(fileSystem)                                                                      \
    if (!(fileSystem).ready())                                                                               \
    GTEST_SKIP() << (fileSystem).refusal()

// Runs a program found on PATH, its output and errors dropped; whether it
// ran and exited with 0.
bool succeeds(std::vector<std::string> words);

// Adds partition number of the loop device disk, made with scanPartitions,
// over sectors [start, start + count), as partx -a does (a kernel without
// the partition parsers makes none of its own), and a node for it at path
// (udev may make none). False when refused.
bool addPartition(const std::string& disk, int number, unsigned int start, unsigned int count,
                  const std::string& path);

// A file system mounted on a directory, a small tmpfs unless told,
// unmounted when the object goes; declare it after the ScratchDir that
// holds the directory. mounted() is false when the system refused, and
// refusal() says why.
class Mount {
public:
    explicit Mount(const std::string& directory, const std::string& type = "tmpfs",
                   const std::string& device = "tmpfs", const std::string& options = "size=1m");
    // Through the new mount calls (fsopen, fsconfig, fsmount), as mount(8)
    // from util-linux 2.39 mounts: each {key, value} set as a string, each
    // value as it is, with nothing escaped.
    Mount(const std::string& directory, const std::string& type,
          const std::vector<std::pair<std::string, std::string>>& parameters);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }
    // Mounts it again read-only; false, with refusal() set, when refused.
    bool makeReadOnly();

private:
    std::string directory_;
    std::string refusal_;
};

// A file system made in the file image on a loop device and mounted on
// directory; unmounted and unbound when the object goes. ready() is false
// when a step was refused, and refusal() says why.
//   ext4WholeSeconds  a small ext4 with 128-byte inodes, and so
//                     whole-second times
//   ext4              a small ext4 with 256-byte inodes, whose times are
//                     fine, and multigrain from Linux 6.13
//   ext3              the same made and mounted as ext3, which the ext4
//                     driver serves with coarse times
//   btrfs             btrfs (Debian's btrfs-progs), whose files have an
//                     anonymous device number
//   ext4OnPartition   a disk of two partitions, with ext4 on the first;
//                     partitionPath() names nodes for both, made beside
//                     the image
class LoopFileSystem {
public:
    enum Kind { ext4WholeSeconds, ext4, ext3, btrfs, ext4OnPartition };
    LoopFileSystem(Kind kind, const std::string& image, const std::string& directory);
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;

    bool ready() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }
    // The loop device: for ext4OnPartition, the whole disk.
    const std::string& loopPath() const { return loop_->path(); }
    std::string partitionPath(int number) const { return image_ + ".p" + std::to_string(number); }
    void unmount() { mount_.reset(); }
    // Mounts it again read-only; false, with refusal() set, when refused.
    bool makeReadOnly();

private:
    std::string image_;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<Mount> mount_;  // unmounted before the loop is unbound
    std::string refusal_;
};

// A FAT file system in the file image, served by the FUSE daemon fusefat
// (Debian's fusefat, with mkfs.fat from dosfstools) on directory, which
// never moves a file's times when it is written; unmounted when the object
// goes.
class FuseFatDisk {
public:
    FuseFatDisk(const std::string& image, const std::string& directory);
    ~FuseFatDisk();
    FuseFatDisk(const FuseFatDisk&) = delete;
    FuseFatDisk& operator=(const FuseFatDisk&) = delete;

    bool ready() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

private:
    std::string directory_;
    std::string refusal_;
};

// A process at the other end of a named pipe. feeds: it opens the pipe for
// writing and writes bytes into it; drains: it opens it for reading and
// copies all that comes out into the file named by bytes. The destructor
// kills it if it has not ended.
class FifoPeer {
public:
    enum Role { feeds, drains };
    FifoPeer(Role role, const std::string& fifo, const std::string& bytes);
    ~FifoPeer();
    FifoPeer(const FifoPeer&) = delete;
    FifoPeer& operator=(const FifoPeer&) = delete;

    // Waits for it to end; true when it did all it had to.
    bool finish();
    // Whether it still waits in its open for the other end: false once it
    // has ended, as it does when something opened the other end.
    bool waitsForPartner() const;

private:
    pid_t pid_;
};

// A writer whose write(2) of two pages of 'W' at offset of file is under
// way from the constructor until finish(): the kernel has moved the file's
// times and copied the first page, and the second lands only then
// (tests/held_writer.c, through userfaultfd). ready() is false when it
// could not start, and refusal() says why. The destructor kills it if it
// has not ended.
class HeldWriter {
public:
    HeldWriter(const std::string& file, long offset);
    ~HeldWriter();
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    bool ready() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }
    // Lets the write end, and waits for it; true when it wrote both pages.
    bool finish();

private:
    pid_t pid_ = -1;
    int toWriter_ = -1;
    int fromWriter_ = -1;
    std::string refusal_;
};

// Where the fault library's hold action keeps the tool: env() goes into
// the run's environment. From another thread than the run's, waitUntilHeld()
// returns true once the tool is held, and release() lets it go on; after
// the run, endWait() ends a wait for a hold that never came.
class ToolHold {
public:
    explicit ToolHold(const ScratchDir& dir);
    ~ToolHold();
    ToolHold(const ToolHold&) = delete;
    ToolHold& operator=(const ToolHold&) = delete;

    std::string env() const { return "FAULT_HOLD=" + base_; }
    bool waitUntilHeld();
    void release();
    void endWait();

private:
    std::string base_;
    int held_ = -1;  // the .held pipe, open for reading and writing
};

// Runs the tool (options.binary) with the fault library preloaded and the
// faults of fault_shim.cpp, separated by commas; changes on disk are made
// to src.bin in dir. A run whose faults did not all fire proves nothing, so
// it fails the test here. A wrapper in options must take -E NAME=value for
// the tool's environment, as strace does.
ToolResult runWithFaults(const ScratchDir& dir, const std::string& faults,
                         const std::vector<std::string>& args, RunOptions options = {});

// Where a source just written gets no watch, because the kernel gives every
// later change to it a new change time: tmpfs from Linux 6.13. The folder
// to make such a source in, or "" with why not in *why.
std::string fineTimesFolder(std::string* why);

std::string toolBinary();
std::string verifyBinary();

// The emulator that the tools are run under (CMAKE_CROSSCOMPILING_EMULATOR
// of the build), or null when they run directly.
const char* toolEmulator();

// For the tests that cannot run under user-mode emulation: a preloaded
// library, strace, a build that runs the tool.
#define SKIP_UNDER_EMULATION(reason)                                                                         \
    do {                                                                                                     \
        if (toolEmulator() != nullptr) {                                                                     \
            GTEST_SKIP() << "skipped under " << toolEmulator() << ": " << (reason);                          \
        }                                                                                                    \
    } while (false)
