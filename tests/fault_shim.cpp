// SPDX-License-Identifier: MIT
// A test-only library, loaded into a tool with LD_PRELOAD, that makes chosen
// file calls misbehave. The console (descriptors 0 to 2) is never touched.
//
//   FAULT_INJECT=<fault>[,<fault>...]  up to four, each <call>:<n>:<action>
//            call: read, write, lseek, close, fstat, ftruncate, fsync,
//                  open, truncopen, inotify_init1, inotify_add_watch, setlease (an
//                  fcntl that asks for a write lease), readlease (one that
//                  asks for a read lease), unlease (one that lets a lease
//                  go), fstatfs, sync_file_range, or directread (a read
//                  of a descriptor that reads past the page cache,
//                  O_DIRECT, which is counted as that and not as a read)
//            n: the nth such call, counted from 1; open is counted
//               whatever it opens, but for an open that empties its
//               file (O_TRUNC), which is counted as truncopen
//   actions: errno:<name>  fail with -1 and that errno (EIO, ENOSPC, ...)
//            short:<k>     read or write at most k bytes (really done)
//            eof           read returns 0
//            flip[:<k>]    read returns its bytes with byte k (default 0)
//                          inverted
//            swap[:<k>]    read returns its bytes with the first k (default
//                          4) exchanged with the k after them
//            trade         read returns the bytes that the next read would,
//                          and the next read those this one was asked for:
//                          two reads' worth of bytes trade places
//            fullstdout    before the read, standard output becomes
//                          /dev/full
//            pause:<ms>    the call waits that long first, as a slow
//                          medium would (any call)
//   fstat, as a kernel could report it:
//            stale         what the first fstat of the descriptor gave, as
//                          on a file system with whole-second times
//            oldtimes      the times of the first fstat, the rest as now
//            fresh         from this call on, the descriptor's times are
//                          moved to ten seconds ahead of the clock, as a
//                          file written in its current tick would have them
//            aged          the same, ten seconds back: long unwritten
//            whole:<k>     the same, to the start of the current second,
//                          rounded down to a multiple of k: a file just
//                          written on a file system with whole-second
//                          times (k = 2 for FAT)
//            pin:<ns>      the same, to ns nanoseconds after the start of
//                          the current even second (see FAULT_CLOCK)
//            nsec          the times, each a nanosecond later
//            ctime         the change time alone, a second later
//   fstatfs:  magic:<n>     the file system's magic is n (decimal or 0x
//                          hex), one this kernel may not mount
//   and, done to the file on disk just before the call, as another process
//   would do it, to FAULT_TARGET when set, else to the call's file:
//            truncate:<k>  cut the file to k bytes
//            rewrite       exchange the file's first two 4-byte words
//            touch         set the file's modification time to 2001-09-09
//            replace       rename <target>.newcomer over the target: another
//                          file takes its name
//   any call:  hold        before the call, a line is written to the named
//                          pipe FAULT_HOLD.held and one is read from
//                          FAULT_HOLD.go: the tool waits there for the test
//   FAULT_CLOCK=<ns>       the coarse real-time clock, which the tool reads
//                          the times against, stands still at ns
//                          nanoseconds after that same even second
//   FAULT_CLOCK_LOG=<path> a line is added to it for each look at the
//                          coarse monotonic clock, which times the progress
//                          line
//   FAULT_CLOCK_STEP=<ns>  that clock moves on by ns at each look, from
//                          where it was at the first: a copy of a known
//                          pace
//   FAULT_MARKER=<path>    a line is added to it for each fault injected,
//                          so that a test can tell a fault that never
//                          happened
//   FAULT_KERNEL=<release> uname reports that kernel release (when not
//                          empty), an older kernel's for instance
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

enum class Call {
    none,
    read,
    write,
    lseek,
    close,
    fstat,
    ftruncate,
    fsync,
    open,
    inotifyInit,
    inotifyAddWatch,
    setlease,
    readlease,
    fstatfs,
    syncFileRange,
    unlease,
    directRead,
    truncOpen
};
enum class Action {
    none,
    fail,
    shorten,
    endOfFile,
    flip,
    swap,
    trade,
    fullStdout,
    pause,
    stale,
    oldTimes,
    fresh,
    aged,
    wholeSeconds,
    nanosecond,
    changeTime,
    truncate,
    rewrite,
    touch,
    replace,
    magic,
    pin,
    hold
};

struct Fault {
    Call call = Call::none;
    long nth = 0;
    Action action = Action::none;
    long value = 0;
};

constexpr int kMaxFaults = 4;
Fault sFaults[kMaxFaults];
bool sParsed = false;
// How many of each call were made, truncOpen being the last.
long sCounts[static_cast<int>(Call::truncOpen) + 1];
// The offset that a trade owes the next read its bytes from, or -1.
off_t sTradeOwed = -1;
// The value of the fault that fired on the current call.
long sValue = 0;

// The first fstat of each descriptor, for stale.
constexpr int kMaxFd = 64;
struct stat sFirstStat[kMaxFd];
bool sHaveFirstStat[kMaxFd];
// How far fresh or aged moved each descriptor's times, in nanoseconds.
constexpr long long kNanoseconds = 1000000000;
long long sTimeShift[kMaxFd];
// The times that whole pinned, for good, on each descriptor.
struct timespec sPinnedTime[kMaxFd];
bool sPinned[kMaxFd];

int errnoByName(const char* name)
{
    struct Entry {
        const char* name;
        int value;
    };
    static const Entry kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EBADF", EBADF},
                                    {"EINVAL", EINVAL}, {"ESPIPE", ESPIPE}, {"EFBIG", EFBIG},
                                    {"EDQUOT", EDQUOT}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN},
                                    {"EMFILE", EMFILE}, {"ENOENT", ENOENT}};
    for (const Entry& entry : kErrnos) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.value;
        }
    }
    return static_cast<int>(std::strtol(name, nullptr, 10));
}

Fault parseFault(char* text)
{
    Fault parsed;
    char* rest = nullptr;
    const char* callName = strtok_r(text, ":", &rest);
    const char* nth = strtok_r(nullptr, ":", &rest);
    const char* action = strtok_r(nullptr, ":", &rest);
    const char* value = strtok_r(nullptr, ":", &rest);
    if (callName == nullptr || nth == nullptr || action == nullptr) {
        return parsed;
    }
    const struct {
        const char* name;
        Call call;
    } kCalls[] = {{"read", Call::read},
                  {"write", Call::write},
                  {"lseek", Call::lseek},
                  {"close", Call::close},
                  {"fstat", Call::fstat},
                  {"ftruncate", Call::ftruncate},
                  {"fsync", Call::fsync},
                  {"open", Call::open},
                  {"inotify_init1", Call::inotifyInit},
                  {"inotify_add_watch", Call::inotifyAddWatch},
                  {"setlease", Call::setlease},
                  {"readlease", Call::readlease},
                  {"fstatfs", Call::fstatfs},
                  {"sync_file_range", Call::syncFileRange},
                  {"unlease", Call::unlease},
                  {"directread", Call::directRead},
                  {"truncopen", Call::truncOpen}};
    for (const auto& entry : kCalls) {
        if (std::strcmp(entry.name, callName) == 0) {
            parsed.call = entry.call;
        }
    }
    parsed.nth = std::strtol(nth, nullptr, 10);
    const long number = value != nullptr ? std::strtol(value, nullptr, 0) : 0;
    const struct {
        const char* name;
        Action action;
        bool needsValue;
        long fallback;  // the value when none is given
    } kActions[] = {
        {"short", Action::shorten, true, 0},     {"eof", Action::endOfFile, false, 0},
        {"flip", Action::flip, false, 0},        {"swap", Action::swap, false, 4},
        {"trade", Action::trade, false, 0},      {"fullstdout", Action::fullStdout, false, 0},
        {"pause", Action::pause, true, 0},       {"oldtimes", Action::oldTimes, false, 0},
        {"stale", Action::stale, false, 0},      {"fresh", Action::fresh, false, 10},
        {"aged", Action::aged, false, -10},      {"whole", Action::wholeSeconds, true, 1},
        {"nsec", Action::nanosecond, false, 0},  {"ctime", Action::changeTime, false, 0},
        {"truncate", Action::truncate, true, 0}, {"rewrite", Action::rewrite, false, 0},
        {"touch", Action::touch, false, 0},      {"replace", Action::replace, false, 0},
        {"magic", Action::magic, true, 0},       {"pin", Action::pin, true, 0},
        {"hold", Action::hold, false, 0},
    };
    if (std::strcmp(action, "errno") == 0 && value != nullptr) {
        parsed.action = Action::fail;
        parsed.value = errnoByName(value);
    }
    for (const auto& entry : kActions) {
        if (std::strcmp(entry.name, action) == 0 && (value != nullptr || !entry.needsValue)) {
            parsed.action = entry.action;
            parsed.value = value != nullptr ? number : entry.fallback;
        }
    }
    return parsed;
}

void parseFaults()
{
    sParsed = true;
    const char* setting = std::getenv("FAULT_INJECT");
    if (setting == nullptr) {
        return;
    }
    char text[256];
    std::strncpy(text, setting, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    char* rest = nullptr;
    int count = 0;
    for (char* one = strtok_r(text, ",", &rest); one != nullptr && count < kMaxFaults;
         one = strtok_r(nullptr, ",", &rest)) {
        sFaults[count++] = parseFault(one);
    }
}

void leaveMarker()
{
    const char* marker = std::getenv("FAULT_MARKER");
    if (marker != nullptr) {
        const long fd = syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, "injected\n", 9);
            syscall(SYS_close, fd);
        }
    }
}

// Another file takes the target's name, as a rename by another process.
void replaceTarget()
{
    const char* target = std::getenv("FAULT_TARGET");
    if (target != nullptr) {
        char newcomer[4096];
        std::snprintf(newcomer, sizeof newcomer, "%s.newcomer", target);
        syscall(SYS_renameat, AT_FDCWD, newcomer, AT_FDCWD, target);
    }
}

// Says that the tool is held, and waits until the test lets it go on.
void holdForTheTest()
{
    const char* hold = std::getenv("FAULT_HOLD");
    if (hold == nullptr) {
        return;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s.held", hold);
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        syscall(SYS_write, fd, "held\n", 5);
        syscall(SYS_close, fd);
    }
    std::snprintf(path, sizeof path, "%s.go", hold);
    fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char line[8];
        while (syscall(SYS_read, fd, line, sizeof line) > 0) {
        }
        syscall(SYS_close, fd);
    }
}

using ClockCall = int (*)(clockid_t, struct timespec*);

int realClock(clockid_t clock, struct timespec* time)
{
    static const ClockCall call = reinterpret_cast<ClockCall>(dlsym(RTLD_NEXT, "clock_gettime"));
    return call(clock, time);
}

// The even second that pin and FAULT_CLOCK count from, taken once.
time_t baseSecond()
{
    static time_t base = 0;
    if (base == 0) {
        struct timespec now {};
        realClock(CLOCK_REALTIME_COARSE, &now);
        base = now.tv_sec - now.tv_sec % 2;
    }
    return base;
}

struct timespec afterBase(long long nanoseconds)
{
    const long long at = static_cast<long long>(baseSecond()) * kNanoseconds + nanoseconds;
    return {static_cast<time_t>(at / kNanoseconds), static_cast<long>(at % kNanoseconds)};
}

// A count cut down to the chosen length, for a short read or write.
size_t shortened(size_t count)
{
    const auto limit = static_cast<size_t>(sValue);
    return count < limit ? count : limit;
}

// The calls with a 64-bit offset differ between machines at the system-call
// level, so the library's own are used for them: the next definition of the
// name, which the headers chose.
template <typename Function> Function nextDefinition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using LseekCall = off_t (*)(int, off_t, int);
using FtruncateCall = int (*)(int, off_t);
constexpr bool kLargeOffsets = sizeof(off_t) == 8;

off_t realLseek(int fd, off_t offset, int whence)
{
    static const LseekCall call = nextDefinition<LseekCall>(kLargeOffsets ? "lseek64" : "lseek");
    return call(fd, offset, whence);
}

int realFtruncate(int fd, off_t length)
{
    static const FtruncateCall call =
        nextDefinition<FtruncateCall>(kLargeOffsets ? "ftruncate64" : "ftruncate");
    return call(fd, length);
}

// Changes the target, or else the file behind fd, through a descriptor of
// its own, as another process would.
void changeFileOnDisk(int fd, Action action)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const char* target = std::getenv("FAULT_TARGET");
    const long file = syscall(SYS_openat, AT_FDCWD, target != nullptr ? target : path, O_RDWR);
    if (file < 0) {
        return;
    }
    if (action == Action::truncate) {
        realFtruncate(static_cast<int>(file), sValue);
    } else if (action == Action::rewrite) {
        unsigned char words[8];
        if (pread(static_cast<int>(file), words, 8, 0) == 8) {
            const unsigned char exchanged[8] = {words[4], words[5], words[6], words[7],
                                                words[0], words[1], words[2], words[3]};
            [[maybe_unused]] const ssize_t written = pwrite(static_cast<int>(file), exchanged, 8, 0);
        }
    } else if (action == Action::touch) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        futimens(static_cast<int>(file), times);
    }
    syscall(SYS_close, file);
}

// The action to take on this call: none unless it is a chosen one. A
// change on disk is made here, before the call.
Action faultFor(Call call, int fd)
{
    if (fd <= 2) {
        return Action::none;
    }
    if (!sParsed) {
        parseFaults();
    }
    const long count = ++sCounts[static_cast<int>(call)];
    for (const Fault& chosen : sFaults) {
        if (chosen.call == call && chosen.nth == count) {
            leaveMarker();
            sValue = chosen.value;
            if (chosen.action == Action::truncate || chosen.action == Action::rewrite ||
                chosen.action == Action::touch) {
                changeFileOnDisk(fd, chosen.action);
            }
            if (chosen.action == Action::replace) {
                replaceTarget();
            }
            if (chosen.action == Action::hold) {
                holdForTheTest();
            }
            if (chosen.action == Action::pause) {
                const struct timespec wait = {sValue / 1000, (sValue % 1000) * 1000000};
                nanosleep(&wait, nullptr);
            }
            return chosen.action;
        }
    }
    return Action::none;
}

}  // namespace

extern "C" {

// A read at offset, moving the descriptor's offset to just after what the
// read it stands for would have read.
ssize_t readAt(int fd, void* buf, size_t nbytes, off_t offset, off_t next)
{
    const ssize_t n = pread(fd, buf, nbytes, offset);
    realLseek(fd, next + (n > 0 ? n : 0), SEEK_SET);
    return n;
}

// Whether fd reads past the page cache.
bool readsDirectly(int fd)
{
    const long flags = fd > 2 ? syscall(SYS_fcntl, fd, F_GETFL) : -1;
    return flags != -1 && (flags & O_DIRECT) != 0;
}

ssize_t read(int fd, void* buf, size_t nbytes)
{
    const Action action = faultFor(readsDirectly(fd) ? Call::directRead : Call::read, fd);
    if (fd > 2 && sTradeOwed >= 0) {
        const off_t at = realLseek(fd, 0, SEEK_CUR);
        const off_t owed = sTradeOwed;
        sTradeOwed = -1;
        return readAt(fd, buf, nbytes, owed, at);
    }
    switch (action) {
    case Action::fail:
        errno = static_cast<int>(sValue);
        return -1;
    case Action::shorten:
        nbytes = shortened(nbytes);
        break;
    case Action::endOfFile:
        return 0;
    case Action::trade: {
        const off_t at = realLseek(fd, 0, SEEK_CUR);
        sTradeOwed = at;
        return readAt(fd, buf, nbytes, at + static_cast<off_t>(nbytes), at);
    }
    case Action::fullStdout: {
        const long full = syscall(SYS_openat, AT_FDCWD, "/dev/full", O_WRONLY);
        if (full >= 0) {
            dup2(static_cast<int>(full), STDOUT_FILENO);
            syscall(SYS_close, full);
        }
        break;
    }
    case Action::flip: {
        const long n = syscall(SYS_read, fd, buf, nbytes);
        if (n > sValue) {
            static_cast<unsigned char*>(buf)[sValue] ^= 0xFF;
        }
        return n;
    }
    case Action::swap: {
        const long n = syscall(SYS_read, fd, buf, nbytes);
        unsigned char* bytes = static_cast<unsigned char*>(buf);
        for (long i = 0; n >= 2 * sValue && i < sValue; ++i) {
            const unsigned char first = bytes[i];
            bytes[i] = bytes[i + sValue];
            bytes[i + sValue] = first;
        }
        return n;
    }
    default:
        break;
    }
    return syscall(SYS_read, fd, buf, nbytes);
}

// Every open is counted, whatever it opens: no descriptor is known yet.
constexpr int kAnyFile = 1 << 20;

int openFile(const char* path, int flags, mode_t mode)
{
    if (faultFor((flags & O_TRUNC) != 0 ? Call::truncOpen : Call::open, kAnyFile) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// Each entry point is defined under its own symbol, whatever the headers
// rename it to for 64-bit offsets or a fortified build.
int openEntry(const char* path, int flags, ...) __asm__("open");
int open64Entry(const char* path, int flags, ...) __asm__("open64");
int fortifiedOpen(const char* path, int flags) __asm__("__open_2");
int fortifiedOpen64(const char* path, int flags) __asm__("__open64_2");

// The mode that an open that may create a file passes.
mode_t modeArgument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int openEntry(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openFile(path, flags, mode);
}

int open64Entry(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openFile(path, flags | O_LARGEFILE, mode);
}

int fortifiedOpen(const char* path, int flags)
{
    return openFile(path, flags, 0);
}

int fortifiedOpen64(const char* path, int flags)
{
    return openFile(path, flags | O_LARGEFILE, 0);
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
        errno = static_cast<int>(sValue);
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
        errno = static_cast<int>(sValue);
        return -1;
    }
    return realLseek(fd, offset, whence);
}

// With 64-bit offsets the headers name the call above lseek64 already.
#ifndef __USE_FILE_OFFSET64
off64_t lseek64(int fd, off64_t offset, int whence)
{
    return lseek(fd, offset, whence);
}
#endif

// As on Linux, the descriptor is gone even when close reports an error.
int close(int fd)
{
    const bool fails = faultFor(Call::close, fd) == Action::fail;
    const long result = syscall(SYS_close, fd);
    // A descriptor opened again later is another file's.
    if (fd >= 0 && fd < kMaxFd) {
        sHaveFirstStat[fd] = false;
    }
    if (fails) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(result);
}

int fsync(int fd)
{
    if (faultFor(Call::fsync, fd) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags)
{
    if (faultFor(Call::syncFileRange, fd) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    using SyncCall = int (*)(int, off64_t, off64_t, unsigned int);
    static const SyncCall call = nextDefinition<SyncCall>("sync_file_range");
    return call(fd, offset, count, flags);
}

int ftruncate(int fd, off_t length)
{
    if (faultFor(Call::ftruncate, fd) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return realFtruncate(fd, length);
}

// The real call is fstatat on the descriptor itself, which the tools do not
// use; the name of this one follows the headers, as the tools' calls do.
int fstat(int fd, struct stat* buf)
{
    const Action action = faultFor(Call::fstat, fd);
    if (action == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    const int result = fstatat(fd, "", buf, AT_EMPTY_PATH);
    if (result != 0 || fd < 0 || fd >= kMaxFd) {
        return result;
    }
    if (action == Action::fresh || action == Action::aged) {
        struct timespec now {};
        realClock(CLOCK_REALTIME_COARSE, &now);
        sTimeShift[fd] =
            (now.tv_sec + sValue - buf->st_ctim.tv_sec) * kNanoseconds + now.tv_nsec - buf->st_ctim.tv_nsec;
    } else if (action == Action::wholeSeconds) {
        realClock(CLOCK_REALTIME_COARSE, &sPinnedTime[fd]);
        sPinnedTime[fd].tv_sec -= sPinnedTime[fd].tv_sec % sValue;
        sPinnedTime[fd].tv_nsec = 0;
        sPinned[fd] = true;
    } else if (action == Action::pin) {
        sPinnedTime[fd] = afterBase(sValue);
        sPinned[fd] = true;
    }
    for (struct timespec* time : {&buf->st_mtim, &buf->st_ctim}) {
        const long long moved = time->tv_sec * kNanoseconds + time->tv_nsec + sTimeShift[fd];
        time->tv_sec = static_cast<time_t>(moved / kNanoseconds);
        time->tv_nsec = static_cast<long>(moved % kNanoseconds);
        if (sPinned[fd]) {
            *time = sPinnedTime[fd];
        }
    }
    if (!sHaveFirstStat[fd]) {
        sHaveFirstStat[fd] = true;
        sFirstStat[fd] = *buf;
    }
    if (action == Action::stale) {
        *buf = sFirstStat[fd];
    } else if (action == Action::oldTimes) {
        buf->st_atim = sFirstStat[fd].st_atim;
        buf->st_mtim = sFirstStat[fd].st_mtim;
        buf->st_ctim = sFirstStat[fd].st_ctim;
    } else if (action == Action::nanosecond) {
        for (struct timespec* time : {&buf->st_mtim, &buf->st_ctim}) {
            time->tv_nsec = time->tv_nsec == 999999999 ? time->tv_nsec - 1 : time->tv_nsec + 1;
        }
    } else if (action == Action::changeTime) {
        ++buf->st_ctim.tv_sec;
    }
    return result;
}

// The watch's calls: an instance that cannot be had, or a file that cannot
// be watched. The instance is counted as if on descriptor 3, the watch on
// its instance.
int inotify_init1(int flags)
{
    if (faultFor(Call::inotifyInit, 3) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(syscall(SYS_inotify_init1, flags));
}

int inotify_add_watch(int fd, const char* name, uint32_t mask)
{
    if (faultFor(Call::inotifyAddWatch, fd) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(syscall(SYS_inotify_add_watch, fd, name, mask));
}

// A lease that the kernel will not give, as on a file system without
// leases, for a file of another user, or (a read lease) for a file that
// someone has open for writing; every other fcntl as it is.
int fcntlEntry(int fd, int command, ...) __asm__("fcntl");
int fcntl64Entry(int fd, int command, ...) __asm__("fcntl64");

static int forwardFcntl(int fd, int command, va_list args)
{
    const long argument = va_arg(args, long);
    const Call lease = argument == F_WRLCK   ? Call::setlease
                       : argument == F_RDLCK ? Call::readlease
                                             : Call::unlease;
    if (command == F_SETLEASE && faultFor(lease, fd) == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}

int fcntlEntry(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const int result = forwardFcntl(fd, command, args);
    va_end(args);
    return result;
}

int fcntl64Entry(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const int result = forwardFcntl(fd, command, args);
    va_end(args);
    return result;
}

// The file system's magic, as another kernel's file system would give it.
int fstatfsEntry(int fd, struct statfs* buf) __asm__("fstatfs");
int fstatfs64Entry(int fd, struct statfs* buf) __asm__("fstatfs64");

static int fakeFstatfs(int fd, struct statfs* buf)
{
    const Action action = faultFor(Call::fstatfs, fd);
    if (action == Action::fail) {
        errno = static_cast<int>(sValue);
        return -1;
    }
    using FstatfsCall = int (*)(int, struct statfs*);
    static const FstatfsCall call = nextDefinition<FstatfsCall>(kLargeOffsets ? "fstatfs64" : "fstatfs");
    const int result = call(fd, buf);
    if (result == 0 && action == Action::magic) {
        buf->f_type = static_cast<decltype(buf->f_type)>(sValue);
    }
    return result;
}

int fstatfsEntry(int fd, struct statfs* buf)
{
    return fakeFstatfs(fd, buf);
}

int fstatfs64Entry(int fd, struct statfs* buf)
{
    return fakeFstatfs(fd, buf);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int clock_gettime(clockid_t clock, struct timespec* time)
{
    const char* log = std::getenv("FAULT_CLOCK_LOG");
    if (clock == CLOCK_MONOTONIC_COARSE && log != nullptr) {
        const long fd = syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, "look\n", 5);
            syscall(SYS_close, fd);
        }
    }
    const char* step = std::getenv("FAULT_CLOCK_STEP");
    if (clock == CLOCK_MONOTONIC_COARSE && step != nullptr && *step != '\0') {
        static struct timespec start {
        };
        static long long looks = -1;
        if (looks++ < 0) {
            realClock(clock, &start);
        }
        const long long at = static_cast<long long>(start.tv_nsec) + looks * std::strtoll(step, nullptr, 10);
        time->tv_sec = start.tv_sec + static_cast<time_t>(at / 1000000000);
        time->tv_nsec = static_cast<long>(at % 1000000000);
        return 0;
    }
    const char* stillAt = std::getenv("FAULT_CLOCK");
    if (clock == CLOCK_REALTIME_COARSE && stillAt != nullptr && *stillAt != '\0') {
        *time = afterBase(std::strtoll(stillAt, nullptr, 10));
        return 0;
    }
    return realClock(clock, time);
}

int uname(struct utsname* name)
{
    const int result = static_cast<int>(syscall(SYS_uname, name));
    const char* release = std::getenv("FAULT_KERNEL");
    if (result == 0 && release != nullptr && *release != '\0') {
        std::snprintf(name->release, sizeof name->release, "%s", release);
    }
    return result;
}
}
