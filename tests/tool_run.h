// SPDX-License-Identifier: MIT
// Running the built bootblock binary in a scratch directory of its own.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
    int status;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=value pairs added to the environment
    bool stdinIsPipe = false;      // stdin is a pipe holding stdinBytes
    std::string stdinBytes;
    // Standard output goes here (/dev/full, say) instead of being captured.
    std::string stdoutPath;
    // Standard descriptors (0 to 2) left closed in the tool.
    std::vector<int> closedDescriptors;
    // Runs the tool under this command (strace, valgrind); when empty, the
    // words of BOOTBLOCK_TEST_WRAPPER, if set. The tool's program name is
    // then its path.
    std::vector<std::string> wrapper;
    // The program to run, when not bootblock; its program name is the last
    // part of the path.
    std::string binary;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. The tool runs in work(); its
// console is captured beside it, so work() holds only what the tool made.
class ScratchDir {
public:
    ScratchDir();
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

// A loop device bound to a file, unbound when the object goes. path() is
// empty when the system refused one, and refusal() says why.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }
    const std::string& refusal() const { return refusal_; }

private:
    std::string path_;
    std::string refusal_;
};

// A small tmpfs mounted on a directory, unmounted when the object goes;
// declare it after the ScratchDir that holds the directory. mounted() is
// false when the system refused, and refusal() says why.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& directory, const std::string& options = "size=1m");
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

private:
    std::string directory_;
    std::string refusal_;
};

std::string toolBinary();
std::string verifyBinary();
