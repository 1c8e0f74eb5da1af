// SPDX-License-Identifier: MIT
// A test-only library, loaded into bootblock with LD_PRELOAD, that makes one
// file call misbehave. The console (descriptors 0 to 2) is never touched.
//
//   FAULT_INJECT=<call>:<n>:<action>   call: read, write, lseek or close
//                                      n: the nth such call, counted from 1
//   actions: errno:<name>  fail with -1 and that errno (EIO, ENOSPC, ...)
//            short:<k>     read or write at most k bytes (really done)
//            eof           read returns 0
//            flip[:<k>]    read returns its bytes with byte k (default 0)
//                          inverted
//            swap          read returns its bytes with its first two 4-byte
//                          words exchanged
//   and, done to the file on disk just before the read, as another process
//   would do it:
//            truncate:<k>  cut the file to k bytes
//            rewrite       exchange the file's first two 4-byte words
//            touch         set the file's modification time to 2001-09-09
//   FAULT_MARKER=<path>    created when the fault is injected, so that a
//                          test can tell a fault that never happened
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class Call { none, read, write, lseek, close };
enum class Action { none, fail, shorten, endOfFile, flip, swap, truncate, rewrite, touch };

struct Fault {
    Call call = Call::none;
    long nth = 0;
    Action action = Action::none;
    long value = 0;
    bool parsed = false;
};

Fault sFault;
long sCounts[5];

int errnoByName(const char* name)
{
    struct Entry {
        const char* name;
        int value;
    };
    static const Entry kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EBADF", EBADF},
                                    {"EINVAL", EINVAL}, {"ESPIPE", ESPIPE}, {"EFBIG", EFBIG},
                                    {"EDQUOT", EDQUOT}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN}};
    for (const Entry& entry : kErrnos) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.value;
        }
    }
    return static_cast<int>(std::strtol(name, nullptr, 10));
}

const Fault& fault()
{
    if (sFault.parsed) {
        return sFault;
    }
    sFault.parsed = true;
    const char* setting = std::getenv("FAULT_INJECT");
    if (setting == nullptr) {
        return sFault;
    }
    char text[128];
    std::strncpy(text, setting, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    char* rest = nullptr;
    const char* callName = strtok_r(text, ":", &rest);
    const char* nth = strtok_r(nullptr, ":", &rest);
    const char* action = strtok_r(nullptr, ":", &rest);
    const char* value = strtok_r(nullptr, ":", &rest);
    if (callName == nullptr || nth == nullptr || action == nullptr) {
        return sFault;
    }
    const struct {
        const char* name;
        Call call;
    } kCalls[] = {
        {"read", Call::read}, {"write", Call::write}, {"lseek", Call::lseek}, {"close", Call::close}};
    for (const auto& entry : kCalls) {
        if (std::strcmp(entry.name, callName) == 0) {
            sFault.call = entry.call;
        }
    }
    sFault.nth = std::strtol(nth, nullptr, 10);
    if (std::strcmp(action, "errno") == 0 && value != nullptr) {
        sFault.action = Action::fail;
        sFault.value = errnoByName(value);
    } else if (std::strcmp(action, "short") == 0 && value != nullptr) {
        sFault.action = Action::shorten;
        sFault.value = std::strtol(value, nullptr, 10);
    } else if (std::strcmp(action, "eof") == 0) {
        sFault.action = Action::endOfFile;
    } else if (std::strcmp(action, "flip") == 0) {
        sFault.action = Action::flip;
        sFault.value = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
    } else if (std::strcmp(action, "swap") == 0) {
        sFault.action = Action::swap;
    } else if (std::strcmp(action, "truncate") == 0 && value != nullptr) {
        sFault.action = Action::truncate;
        sFault.value = std::strtol(value, nullptr, 10);
    } else if (std::strcmp(action, "rewrite") == 0) {
        sFault.action = Action::rewrite;
    } else if (std::strcmp(action, "touch") == 0) {
        sFault.action = Action::touch;
    }
    return sFault;
}

void leaveMarker()
{
    const char* marker = std::getenv("FAULT_MARKER");
    if (marker != nullptr) {
        const long fd = syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            syscall(SYS_close, fd);
        }
    }
}

// A count cut down to the chosen length, for a short read or write.
size_t shortened(size_t count)
{
    const auto limit = static_cast<size_t>(sFault.value);
    return count < limit ? count : limit;
}

// Changes the file behind the read-only descriptor fd through a descriptor
// of its own, as another process would.
void changeFileOnDisk(int fd, Action action)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const long file = syscall(SYS_openat, AT_FDCWD, path, O_RDWR);
    if (file < 0) {
        return;
    }
    if (action == Action::truncate) {
        syscall(SYS_ftruncate, file, sFault.value);
    } else if (action == Action::rewrite) {
        unsigned char words[8];
        if (syscall(SYS_pread64, file, words, 8, 0) == 8) {
            const unsigned char exchanged[8] = {words[4], words[5], words[6], words[7],
                                                words[0], words[1], words[2], words[3]};
            syscall(SYS_pwrite64, file, exchanged, 8, 0);
        }
    } else if (action == Action::touch) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        syscall(SYS_utimensat, file, nullptr, times, 0);
    }
    syscall(SYS_close, file);
}

// The action to take on this call: none unless it is the chosen one.
Action faultFor(Call call, int fd)
{
    if (fd <= 2) {
        return Action::none;
    }
    const Fault& chosen = fault();
    if (chosen.call != call || ++sCounts[static_cast<int>(call)] != chosen.nth) {
        return Action::none;
    }
    leaveMarker();
    return chosen.action;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t nbytes)
{
    switch (faultFor(Call::read, fd)) {
    case Action::fail:
        errno = static_cast<int>(sFault.value);
        return -1;
    case Action::shorten:
        nbytes = shortened(nbytes);
        break;
    case Action::endOfFile:
        return 0;
    case Action::flip: {
        const long n = syscall(SYS_read, fd, buf, nbytes);
        if (n > sFault.value) {
            static_cast<unsigned char*>(buf)[sFault.value] ^= 0xFF;
        }
        return n;
    }
    case Action::swap: {
        const long n = syscall(SYS_read, fd, buf, nbytes);
        unsigned char* bytes = static_cast<unsigned char*>(buf);
        for (int i = 0; n >= 8 && i < 4; ++i) {
            const unsigned char first = bytes[i];
            bytes[i] = bytes[i + 4];
            bytes[i + 4] = first;
        }
        return n;
    }
    case Action::truncate:
    case Action::rewrite:
    case Action::touch:
        changeFileOnDisk(fd, sFault.action);
        break;
    case Action::none:
        break;
    }
    return syscall(SYS_read, fd, buf, nbytes);
}

// A fortified build may read through the checking entry point instead.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t /*buflen*/)
{
    return read(fd, buf, nbytes);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    switch (faultFor(Call::write, fd)) {
    case Action::fail:
        errno = static_cast<int>(sFault.value);
        return -1;
    case Action::shorten:
        n = shortened(n);
        break;
    default:
        break;
    }
    return syscall(SYS_write, fd, buf, n);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (faultFor(Call::lseek, fd) == Action::fail) {
        errno = static_cast<int>(sFault.value);
        return -1;
    }
    return syscall(SYS_lseek, fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    return lseek(fd, offset, whence);
}

// As on Linux, the descriptor is gone even when close reports an error.
int close(int fd)
{
    const bool fails = faultFor(Call::close, fd) == Action::fail;
    const long result = syscall(SYS_close, fd);
    if (fails) {
        errno = static_cast<int>(sFault.value);
        return -1;
    }
    return static_cast<int>(result);
}
}
