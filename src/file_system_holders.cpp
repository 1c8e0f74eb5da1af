// SPDX-License-Identifier: MIT
#include "file_system_holders.h"

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "checked_open.h"
#include "mount_table.h"
#include "sysfs_attributes.h"

uint32_t fileSystemMagic(int fd)
{
    struct statfs fileSystem {};
    if (fstatfs(fd, &fileSystem) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(fileSystem.f_type);
}

static void addDevice(FileSystemDevices& found, dev_t device)
{
    for (int i = 0; i < found.count; ++i) {
        if (found.devices[i] == device) {
            return;
        }
    }
    if (found.count == kMaxFileSystemDevices) {
        found.complete = false;
        return;
    }
    found.devices[found.count++] = device;
}

// The devices of the btrfs file system that holds the file open on fd, as
// sysfs lists them for its id. False when they cannot all be found.
static bool addBtrfsDevices(FileSystemDevices& found, int fd)
{
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
        return false;
    }
    char folder[128];
    int length = std::snprintf(folder, sizeof folder, "/sys/fs/btrfs/");
    for (int i = 0; i < BTRFS_FSID_SIZE; ++i) {
        length += std::snprintf(folder + length, sizeof folder - static_cast<size_t>(length), "%s%02x",
                                i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", info.fsid[i]);
    }
    std::snprintf(folder + length, sizeof folder - static_cast<size_t>(length), "/devices");
    DIR* devices = opendir(folder);
    if (devices == nullptr) {
        return false;
    }
    __u64 listed = 0;
    bool readable = true;
    for (const dirent* entry = readdir(devices); entry != nullptr; entry = readdir(devices)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char path[512];
        char text[32];
        std::snprintf(path, sizeof path, "%s/%s/dev", folder, entry->d_name);
        dev_t device = 0;
        if (!readSysfsText(path, text, sizeof text) || !parseDevice(text, device)) {
            readable = false;
            continue;
        }
        ++listed;
        addDevice(found, device);
    }
    closedir(devices);
    return readable && listed >= info.num_devices;
}

// mountinfo writes a space, a tab, a newline and a backslash in octal.
static void unescapeOctal(char* text)
{
    char* to = text;
    for (const char* at = text; *at != '\0'; ++at) {
        if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' && at[3] >= '0' &&
            at[3] <= '7') {
            *to++ = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 3;
        } else {
            *to++ = *at;
        }
    }
    *to = '\0';
}

// The layer folders of an overlayfs, from its options as mountinfo writes
// them ("lowerdir=A:B,upperdir=C,..."), each added to layers, separated by
// NULs. mountinfo writes a comma inside an option in octal, so a bare comma
// ends one. Then lowerdir holds folders as they were given, a backslash
// escaping a colon or comma; upperdir one folder, whose backslashes the
// kernel takes off; and each lowerdir+ or datadir+ one folder as it is,
// colons and backslashes included. False when the options cannot be read so.
static bool overlayLayers(char* options, char* layers, int size, int& count)
{
    int used = 0;
    count = 0;
    for (char* option = options; *option != '\0';) {
        char* end = std::strchr(option, ',');
        const bool last = end == nullptr;
        if (!last) {
            *end = '\0';
        }
        const bool list = std::strncmp(option, "lowerdir=", 9) == 0;
        const bool escaped = list || std::strncmp(option, "upperdir=", 9) == 0;
        const bool whole =
            std::strncmp(option, "lowerdir+=", 10) == 0 || std::strncmp(option, "datadir+=", 9) == 0;
        if (escaped || whole) {
            unescapeOctal(option);
            const char* at = std::strchr(option, '=') + 1;
            while (*at != '\0') {
                // One folder, to the next colon that is not escaped; an
                // empty one stands between data-only layers.
                const int start = used;
                for (; *at != '\0' && !(list && *at == ':'); ++at) {
                    if (escaped && at[0] == '\\' && at[1] != '\0') {
                        ++at;
                    }
                    if (used + 1 >= size) {
                        return false;
                    }
                    layers[used++] = *at;
                }
                if (used > start) {
                    layers[used++] = '\0';
                    ++count;
                }
                if (*at == ':') {
                    ++at;
                }
            }
        }
        if (last) {
            break;
        }
        option = end + 1;
    }
    return count > 0;
}

// The overlayfs numbered fileSystem's layer folders, from mountinfo: the
// mount that fd (a file on it, or -1) was reached through, where statx
// tells it, since a file of an overlay whose layers lie on two file
// systems has its layer's number, not the overlay's.
static bool findOverlayLayers(dev_t fileSystem, int fd, char* layers, int size, int& count)
{
    unsigned long mountId = 0;
    if (fd == -1 || !mountIdOf(fd, mountId)) {
        mountId = 0;
    }
    MountTable mounts{};
    MountEntry mount{};
    if (!findMount(mounts, mountId, fileSystem, "overlay", mount)) {
        return false;
    }
    const bool found = overlayLayers(mount.options, layers, size, count);
    closeMountTable(mounts);
    return found;
}

// How deep file systems may stack on one another through overlayfs layers.
static constexpr int kMaxLayerDepth = 4;

static void findDevices(dev_t fileSystem, int fd, FileSystemDevices& found, int depth);

// The file that the erofs numbered fileSystem is mounted from directly, as
// mountinfo names it, and the storage under that file's own file system;
// one mounted from a device has a number of its own and is not asked here.
// False when the name says nothing here (relative, or no longer a regular
// file) or there is no room for it.
static bool addMountedFile(FileSystemDevices& found, dev_t fileSystem, int depth)
{
    MountTable mounts{};
    MountEntry mount{};
    if (!findMount(mounts, 0, fileSystem, "erofs", mount)) {
        return false;
    }
    unescapeOctal(mount.source);
    const int fd = mount.source[0] == '/' ? openRegularFile(mount.source, nullptr) : -1;
    closeMountTable(mounts);
    struct stat status {};
    const bool added = fd != -1 && fstat(fd, &status) == 0 && found.fileCount < kMaxFileSystemFiles;
    if (added) {
        found.files[found.fileCount++] = FileSystemFile{status.st_dev, status.st_ino};
        findDevices(status.st_dev, fd, found, depth + 1);
    }
    if (fd != -1) {
        close(fd);
    }
    return added;
}

// The devices under each layer of the overlayfs numbered fileSystem: the
// source's bytes lie in one of them, its upper layer or a lower one.
static void addOverlayDevices(FileSystemDevices& found, dev_t fileSystem, int fd, int depth)
{
    char layers[8192];
    int count = 0;
    if (depth >= kMaxLayerDepth || !findOverlayLayers(fileSystem, fd, layers, sizeof layers, count)) {
        found.complete = false;
        return;
    }
    const char* layer = layers;
    for (int i = 0; i < count; ++i, layer += std::strlen(layer) + 1) {
        // A folder named relative to wherever the overlay was mounted from
        // says nothing here.
        const int folder =
            layer[0] == '/' ? open(layer, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC) : -1;
        struct stat status {};
        if (folder == -1 || fstat(folder, &status) != 0) {
            found.complete = false;
        } else {
            findDevices(status.st_dev, folder, found, depth + 1);
        }
        if (folder != -1) {
            close(folder);
        }
    }
}

static void findDevices(dev_t fileSystem, int fd, FileSystemDevices& found, int depth)
{
    if (major(fileSystem) != 0) {
        addDevice(found, fileSystem);
        return;
    }
    // Anonymous devices (tmpfs, proc) have no storage of their own to
    // write to, but btrfs gives each subvolume one, and an overlayfs lies
    // on its layers. Which it is, only a file on it can tell.
    if (fd == -1) {
        return;
    }
    const uint32_t magic = fileSystemMagic(fd);
    if (magic == OVERLAYFS_SUPER_MAGIC) {
        addOverlayDevices(found, fileSystem, fd, depth);
    } else if (magic == EROFS_SUPER_MAGIC_V1) {
        found.complete = found.complete && depth < kMaxLayerDepth && addMountedFile(found, fileSystem, depth);
    } else if (magic == 0 || (magic == BTRFS_SUPER_MAGIC && !addBtrfsDevices(found, fd))) {
        found.complete = false;
    }
}

void findFileSystemDevices(dev_t fileSystem, int fd, FileSystemDevices& found)
{
    findDevices(fileSystem, fd, found, 0);
}

// Copies text into a buffer of size bytes; false when it does not fit.
static bool copyText(char* to, int size, const char* text)
{
    return std::snprintf(to, static_cast<size_t>(size), "%s", text) < size;
}

int openOverlayLayerFile(int fd, const struct stat& status, char* realName, int size)
{
    unsigned long mountId = 0;
    char openPath[kOpenFilePathSize];
    openFilePath(fd, openPath);
    char here[4096];
    const ssize_t length = readlink(openPath, here, sizeof here - 1);
    if (!mountIdOf(fd, mountId) || length <= 0) {
        return -1;
    }
    here[length] = '\0';
    MountTable mounts{};
    MountEntry mount{};
    if (!findMount(mounts, mountId, 0, "overlay", mount)) {
        return -1;
    }
    char options[8192];
    char root[4096];
    char point[4096];
    const bool found = copyText(options, sizeof options, mount.options) &&
                       copyText(root, sizeof root, mount.root) && copyText(point, sizeof point, mount.point);
    closeMountTable(mounts);
    if (!found) {
        return -1;
    }
    unescapeOctal(root);
    unescapeOctal(point);
    // The file's place under the mount, and so under its root in each layer.
    const bool atTop = std::strcmp(point, "/") == 0;
    const size_t pointLength = std::strlen(point);
    if (!atTop && (std::strncmp(here, point, pointLength) != 0 || here[pointLength] != '/')) {
        return -1;
    }
    const char* place = here + (atTop ? 0 : pointLength);
    const char* under = std::strcmp(root, "/") == 0 ? "" : root;
    char layers[8192];
    int count = 0;
    if (!overlayLayers(options, layers, sizeof layers, count)) {
        return -1;
    }
    const char* layer = layers;
    for (int i = 0; i < count; ++i, layer += std::strlen(layer) + 1) {
        if (layer[0] != '/' ||
            std::snprintf(realName, static_cast<size_t>(size), "%s%s%s", layer, under, place) >= size) {
            continue;
        }
        const int real = openRegularFile(realName, nullptr);
        struct stat realStatus {};
        // The overlay gives the layer's inode number, with a device number
        // of its own.
        if (real != -1 && fstat(real, &realStatus) == 0 && realStatus.st_ino == status.st_ino) {
            return real;
        }
        if (real != -1) {
            close(real);
        }
    }
    return -1;
}
