// SPDX-License-Identifier: MIT
#include "mount_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

bool mountedType(int fd, char* type, int size)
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
            found = std::strlen(entry.type) < static_cast<size_t>(size);
            if (found) {
                std::strcpy(type, entry.type);
            }
            break;
        }
    }
    closeMountTable(table);
    return found;
}
