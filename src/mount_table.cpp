// SPDX-License-Identifier: MIT
#include "mount_table.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

FILE* openMountTable()
{
    return std::fopen("/proc/self/mountinfo", "re");
}

bool nextMount(FILE* table, char* line, int size, MountEntry& entry)
{
    bool atLineStart = true;
    while (std::fgets(line, size, table) != nullptr) {
        const bool lineStart = atLineStart;
        atLineStart = std::strchr(line, '\n') != nullptr;
        if (!lineStart || !atLineStart) {
            continue;
        }
        // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPER"
        char* save = nullptr;
        const char* id = strtok_r(line, " \n", &save);
        strtok_r(nullptr, " \n", &save);
        char* device = strtok_r(nullptr, " \n", &save);
        const char* word = strtok_r(nullptr, " \n", &save);
        while (word != nullptr && std::strcmp(word, "-") != 0) {
            word = strtok_r(nullptr, " \n", &save);
        }
        char* type = strtok_r(nullptr, " \n", &save);
        strtok_r(nullptr, " \n", &save);
        char* options = strtok_r(nullptr, " \n", &save);
        if (id == nullptr || device == nullptr || type == nullptr || options == nullptr) {
            continue;
        }
        entry = MountEntry{std::strtoul(id, nullptr, 10), device, type, options};
        return true;
    }
    return false;
}

bool mountedType(int fd, char* type, int size)
{
    struct statx status {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    FILE* table = openMountTable();
    if (table == nullptr) {
        return false;
    }
    char line[16384];
    MountEntry entry{};
    bool found = false;
    while (nextMount(table, line, sizeof line, entry)) {
        if (entry.id == status.stx_mnt_id) {
            found = std::strlen(entry.type) < static_cast<size_t>(size);
            if (found) {
                std::strcpy(type, entry.type);
            }
            break;
        }
    }
    std::fclose(table);
    return found;
}
