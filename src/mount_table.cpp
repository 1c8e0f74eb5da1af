// SPDX-License-Identifier: MIT
#include "mount_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// statmount(2), from Linux 6.8, as the kernel's ABI defines it, for
// headers older than that. Its number is 457 on every architecture but
// alpha and MIPS, which add their own bases, and x32, which marks its
// calls; those ask the table.
#if defined(__NR_statmount)
#define BOOTBLOCK_STATMOUNT __NR_statmount
#elif (defined(__x86_64__) && !defined(__ILP32__) || defined(__i386__) || defined(__aarch64__) ||            \
       defined(__arm__) || defined(__riscv) || defined(__s390x__) || defined(__powerpc__) ||                 \
       defined(__loongarch__))
#define BOOTBLOCK_STATMOUNT 457
#endif
#if !defined(STATX_MNT_ID_UNIQUE)
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace {

struct MountIdRequest {
    uint32_t size;  // of this request: 24 bytes for its first version
    uint32_t spare;
    uint64_t mountId;  // the mount's unique ID, as statx gives it
    uint64_t fields;   // which fields to fill
};

// The fixed part of the answer; the strings follow it, each field naming
// its string by where it begins there.
struct MountStatus {
    uint32_t size;
    uint32_t spare1;
    uint64_t fields;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
    uint32_t flags;
    uint32_t type;            // the file system type's string
    uint64_t mountFields[8];  // its IDs, attributes and propagation
    uint32_t root;
    uint32_t point;
    uint64_t spare2[50];
};
static_assert(sizeof(MountIdRequest) == 24 && sizeof(MountStatus) == 512);

constexpr uint64_t kStatmountType = 0x20;

}  // namespace

bool openMountTable(MountTable& table)
{
    table.fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    table.start = 0;
    table.end = 0;
    return table.fd != -1;
}

void closeMountTable(MountTable& table)
{
    close(table.fd);
    table.fd = -1;
}

// The next whole line, its newline replaced by a NUL, or nullptr at the end
// of the table or when it cannot be read.
static char* nextLine(MountTable& table)
{
    bool passingOver = false;
    for (;;) {
        char* line = table.text + table.start;
        auto* newline =
            static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(table.end - table.start)));
        if (newline != nullptr) {
            *newline = '\0';
            table.start = static_cast<int>(newline - table.text) + 1;
            if (!passingOver) {
                return line;
            }
            passingOver = false;
            continue;
        }
        // Keep the part line, or drop it when it fills the text.
        if (table.start == 0 && table.end == static_cast<int>(sizeof table.text)) {
            passingOver = true;
            table.end = 0;
        } else {
            std::memmove(table.text, line, static_cast<size_t>(table.end - table.start));
            table.end -= table.start;
        }
        table.start = 0;
        const ssize_t n =
            read(table.fd, table.text + table.end, sizeof table.text - static_cast<size_t>(table.end));
        if (n <= 0) {
            return nullptr;
        }
        table.end += static_cast<int>(n);
    }
}

bool nextMount(MountTable& table, MountEntry& entry)
{
    for (char* line = nextLine(table); line != nullptr; line = nextLine(table)) {
        // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER"
        char* save = nullptr;
        const char* id = strtok_r(line, " ", &save);
        strtok_r(nullptr, " ", &save);
        char* device = strtok_r(nullptr, " ", &save);
        char* root = strtok_r(nullptr, " ", &save);
        char* point = strtok_r(nullptr, " ", &save);
        const char* word = strtok_r(nullptr, " ", &save);
        while (word != nullptr && std::strcmp(word, "-") != 0) {
            word = strtok_r(nullptr, " ", &save);
        }
        char* type = strtok_r(nullptr, " ", &save);
        char* source = strtok_r(nullptr, " ", &save);
        char* options = strtok_r(nullptr, " ", &save);
        if (id != nullptr && device != nullptr && root != nullptr && point != nullptr && type != nullptr &&
            source != nullptr && options != nullptr) {
            entry = MountEntry{std::strtoul(id, nullptr, 10), device, root, point, type, source, options};
            return true;
        }
    }
    return false;
}

bool findMount(MountTable& table, unsigned long mountId, dev_t device, const char* type, MountEntry& entry)
{
    if (!openMountTable(table)) {
        return false;
    }
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    while (nextMount(table, entry)) {
        const bool here = mountId != 0 ? entry.id == mountId : std::strcmp(entry.device, wanted) == 0;
        if (here && std::strcmp(entry.type, type) == 0) {
            return true;
        }
    }
    closeMountTable(table);
    return false;
}

bool mountIdOf(int fd, unsigned long& id)
{
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    id = static_cast<unsigned long>(status.stx_mnt_id);
    return id != 0;
}

MountLook mountedTypeFromKernel(int fd, char* type, int size)
{
#if defined(BOOTBLOCK_STATMOUNT)
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {
        return MountLook::unanswered;
    }
    const MountIdRequest request{sizeof(MountIdRequest), 0, status.stx_mnt_id, kStatmountType};
    // Room for the longest name a file system type registers, many times
    // over.
    alignas(MountStatus) char answer[sizeof(MountStatus) + 256];
    if (syscall(BOOTBLOCK_STATMOUNT, &request, answer, sizeof answer, 0) != 0) {
        return MountLook::unanswered;
    }
    MountStatus fixed{};
    std::memcpy(&fixed, answer, sizeof fixed);
    const size_t room = sizeof answer - sizeof fixed;
    if ((fixed.fields & kStatmountType) == 0 || fixed.type >= room) {
        return MountLook::unanswered;
    }
    const char* name = answer + sizeof fixed + fixed.type;
    const size_t length = strnlen(name, room - fixed.type);
    if (length == room - fixed.type || length >= static_cast<size_t>(size)) {
        return MountLook::absent;
    }
    std::memcpy(type, name, length + 1);
    return MountLook::found;
#else
    (void)fd;
    (void)type;
    (void)size;
    return MountLook::unanswered;
#endif
}

bool mountedTypeFromTable(int fd, char* type, int size)
{
    unsigned long mountId = 0;
    if (!mountIdOf(fd, mountId)) {
        return false;
    }
    MountTable table{};
    if (!openMountTable(table)) {
        return false;
    }
    MountEntry entry{};
    bool found = false;
    while (nextMount(table, entry)) {
        if (entry.id == mountId) {
            // The table shows a FUSE file system's own name after a dot.
            const size_t length = std::strcspn(entry.type, ".");
            found = length < static_cast<size_t>(size);
            if (found) {
                std::memcpy(type, entry.type, length);
                type[length] = '\0';
            }
            break;
        }
    }
    closeMountTable(table);
    return found;
}

bool mountedType(int fd, char* type, int size)
{
    switch (mountedTypeFromKernel(fd, type, size)) {
    case MountLook::found:
        return true;
    case MountLook::absent:
        return false;
    case MountLook::unanswered:
        break;
    }
    return mountedTypeFromTable(fd, type, size);
}
