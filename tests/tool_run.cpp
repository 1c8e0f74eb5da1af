// SPDX-License-Identifier: MIT
#include "tool_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Returns the folder to test in, or an empty string after writing the reason to *why, which must
// therefore point at a string. Both conditions have to hold: a kernel of at least 6.13 and a tmpfs
// at /dev/shm.
std::string fineTimesFolder(std::string* why)
{
    struct utsname system {};
    char* rest = nullptr;
    // strtol leaves rest at the first character after the number, so "6.13.2" gives 6 here and 13
    // on the next line. When uname fails, rest stays null, both numbers are 0 and the kernel
    // counts as too old.
    const long major = uname(&system) == 0 ? std::strtol(system.release, &rest, 10) : 0;
    const long minor = rest != nullptr && *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    // Joining the two numbers compares them as a version and not as a decimal fraction: 6.9
    // becomes 6009, which is below 6013, while 6.13 becomes 6013 and passes.
    if (major * 1000 + minor < 6013) {
        *why = std::string("the kernel (") + system.release + ") is older than 6.13";
        return "";
    }
    struct statfs fileSystem {};
    // The type of f_type differs between architectures, so it is brought to 32 unsigned bits
    // before it is compared.
    if (statfs("/dev/shm", &fileSystem) != 0 || static_cast<uint32_t>(fileSystem.f_type) != 0x01021994) {
        *why = "/dev/shm is not a tmpfs";
        return "";
    }
    return "/dev/shm";
}

std::string toolBinary()
{
    return BOOTBLOCK_BINARY;
}

std::string verifyBinary()
{
    return BOOTBLOCK_VERIFY_BINARY;
}

// Null stands for no emulator, which words() turns into an empty list. The string is static so
// that the pointer handed out stays valid for the whole process.
const char* toolEmulator()
{
    static const std::string kEmulator = BOOTBLOCK_TEST_EMULATOR;
    return kEmulator.empty() ? nullptr : kEmulator.c_str();
}

// Splits at white space alone, with no quoting: "emu -L /lib" gives three words, and an argument
// that holds a space cannot be passed this way. Null gives an empty list.
static std::vector<std::string> words(const char* text)
{
    std::vector<std::string> list;
    std::istringstream stream(text != nullptr ? text : "");
    for (std::string word; stream >> word;) {
        list.push_back(word);
    }
    return list;
}

// Makes two levels: root_, with a unique name, and work_ inside it. The tool runs in work_ and
// listing() reads just that, while run() keeps its captured stdout and stderr in root_, where they
// do not show up among the tool's files.
ScratchDir::ScratchDir(const char* base)
{
    const char* tmp = base != nullptr ? base : std::getenv("TMPDIR");
    // An empty base or TMPDIR counts as unset and gives /tmp. mkdtemp replaces the six X
    // characters in place, so the pattern holds the real name afterwards.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bootblock-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    root_ = pattern;
    work_ = root_ + "/work";
    if (mkdir(work_.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir: " + std::string(std::strerror(errno)));
    }
}

ScratchDir::~ScratchDir()
{
    // FTW_DEPTH visits the contents before their folder, since remove() takes a folder only when
    // it is empty. FTW_PHYS makes it delete symbolic links themselves and not follow them. The
    // walk does enter mounted file systems, so a mount below root_ must be gone before this runs.
    nftw(
        root_.c_str(), [](const char* name, const struct stat*, int, struct FTW*) { return remove(name); },
        16, FTW_DEPTH | FTW_PHYS);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream file(path(name), std::ios::binary | std::ios::trunc);
    file << bytes;
    // The stream buffers what it is given, so a full disk may show up only when the bytes are
    // pushed out. Without the flush the destructor would swallow that error.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path(name));
    }
}

std::string ScratchDir::read(const std::string& name) const
{
    std::ifstream file(path(name), std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path(name));
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Takes an absolute path as it is and any other as a name in dir. The result is shorter than
// length when the file is, and empty when the file cannot be opened, so a caller should compare
// sizes too.
std::string readFront(const ScratchDir& dir, const std::string& path, size_t length)
{
    const std::string whole = path[0] == '/' ? path : dir.path(path);
    std::string bytes(length, '\0');
    FILE* file = std::fopen(whole.c_str(), "rb");
    const size_t n = file != nullptr ? std::fread(bytes.data(), 1, length, file) : 0;
    if (file != nullptr) {
        std::fclose(file);
    }
    bytes.resize(n);
    return bytes;
}

bool ScratchDir::exists(const std::string& name) const
{
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path(name).c_str(), &status) == 0;
}

std::vector<std::string> ScratchDir::listing() const
{
    std::vector<std::string> names;
    DIR* dir = opendir(work_.c_str());
    if (dir == nullptr) {
        throw std::runtime_error("cannot list " + work_);
    }
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    // readdir gives the names in no set order; sorting lets a test compare the list with a fixed
    // one.
    std::sort(names.begin(), names.end());
    return names;
}

// Attaches file to a loop device and leaves its path in path_. On failure path_ stays empty and
// refusal_ says why, with no exception, so that a caller can tell a machine without loop devices
// from a failed test.
LoopDevice::LoopDevice(const std::string& file, bool scanPartitions, int number, unsigned long long offset,
                       unsigned long long sizeLimit, bool readOnly)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // The loop driver takes its write access from this descriptor: a backing file opened read-only
    // gives a read-only device, although the device node itself is opened for writing below.
    const int backing = open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // Another process may take the free device first; ask again.
    for (int attempt = 0; control != -1 && backing != -1 && path_.empty() && attempt < 1024; ++attempt) {
        int candidate = number + attempt;
        // A negative number lets the kernel name a free device. Otherwise the search goes upwards
        // from it: with 10 it tries loop10, loop11 and so on. A device that exists already is no
        // obstacle, because LOOP_SET_FD below decides whether it is free.
        if (number < 0) {
            candidate = ioctl(control, LOOP_CTL_GET_FREE);
        } else if (ioctl(control, LOOP_CTL_ADD, candidate) < 0 && errno != EEXIST) {
            continue;
        }
        if (candidate < 0) {
            break;
        }
        const std::string device = "/dev/loop" + std::to_string(candidate);
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        // This is the step that claims the device. It fails when someone else has attached a file
        // in the meantime; path_ then stays empty and the loop goes on to the next attempt.
        if (fd != -1 && ioctl(fd, LOOP_SET_FD, backing) == 0) {
            path_ = device;
            loop_info64 info{};
            info.lo_flags = scanPartitions ? LO_FLAGS_PARTSCAN : 0;
            info.lo_offset = offset;
            info.lo_sizelimit = sizeLimit;
            // A plain attachment needs no status call. When the call is needed and fails, the file
            // is detached again and path_ cleared, so a device without the requested offset, limit
            // or partition scan is never handed out.
            if ((scanPartitions || offset != 0 || sizeLimit != 0) &&
                ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
                ioctl(fd, LOOP_CLR_FD, 0);
                path_.clear();
            }
        }
        if (fd != -1) {
            close(fd);
        }
    }
    if (path_.empty()) {
        refusal_ = std::string("no loop device: ") + std::strerror(errno);
    }
    if (control != -1) {
        close(control);
    }
    // The kernel holds its own reference to the backing file once it is attached, so this
    // descriptor is not needed to keep the device working.
    if (backing != -1) {
        close(backing);
    }
}

LoopDevice::~LoopDevice()
{
    if (path_.empty()) {
        return;
    }
    // If the device is still in use, for example by a mount, Linux puts off the detaching until
    // the last user closes it.
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd != -1) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
    }
}

// The first line of a small sysfs file, or "" when it cannot be read.
static std::string sysfsText(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The kernel judges a sysfs value at the moment of the write. Flushing makes that happen here, so
// that a refused value shows in the stream's state and errno is still there for the caller's
// message.
static bool writeSysfs(const std::string& path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

ZramDisk::ZramDisk(unsigned long long bytes)
{
    // Reading hot_add is itself the request: it creates a new zram device and returns its number.
    // So it is read once, and added_ records that the destructor has to remove the device again.
    const std::string added = sysfsText("/sys/class/zram-control/hot_add");
    if (!added.empty()) {
        number_ = static_cast<int>(std::strtol(added.c_str(), nullptr, 10));
        added_ = true;
    }
    // Without hot_add, looks among zram0 to zram15 for a device that is not set up, which
    // initstate shows as 0, and that has a node in /dev.
    for (int n = 0; number_ == -1 && n < 16; ++n) {
        const std::string base = "/sys/block/zram" + std::to_string(n) + "/";
        if (sysfsText(base + "initstate") == "0" &&
            access(("/dev/zram" + std::to_string(n)).c_str(), F_OK) == 0) {
            number_ = n;
        }
    }
    if (number_ == -1) {
        refusal_ = "no zram disk to be had (the zram module, with a free or addable device)";
        return;
    }
    const std::string base = "/sys/block/zram" + std::to_string(number_) + "/";
    // Writing disksize sets the device up, so path_ is filled in only after it has worked. If it
    // fails, number_ stays set and the destructor still resets or removes the device.
    if (!writeSysfs(base + "disksize", std::to_string(bytes))) {
        refusal_ = "cannot size zram" + std::to_string(number_) + ": " + std::strerror(errno);
        return;
    }
    path_ = "/dev/zram" + std::to_string(number_);
}

ZramDisk::~ZramDisk()
{
    if (number_ == -1) {
        return;
    }
    // The reset drops the contents and the size, which leaves a device that was there before free
    // for others. One that was added here is then removed as well.
    writeSysfs("/sys/block/zram" + std::to_string(number_) + "/reset", "1");
    if (added_) {
        writeSysfs("/sys/class/zram-control/hot_remove", std::to_string(number_));
    }
}

Mount::Mount(const std::string& directory, const std::string& type, const std::string& device,
             const std::string& options)
    : directory_(directory)
{
    // A directory that exists already is accepted as the mount point, and the destructor does not
    // remove it in either case.
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        refusal_ = "mkdir " + directory + ": " + std::strerror(errno);
    } else if (mount(device.c_str(), directory.c_str(), type.c_str(), 0, options.c_str()) != 0) {
        refusal_ = "cannot mount " + type + ": " + std::strerror(errno);
    }
}

// Mounts through the kernel's step-by-step interface: open a context, set the parameters, create
// the file system, make a mount of it, attach the mount. The first failure fills refusal_, and the
// later steps check that it is empty, so the message names the step that went wrong.
Mount::Mount(const std::string& directory, const std::string& type,
             const std::vector<std::pair<std::string, std::string>>& parameters)
    : directory_(directory)
{
    const int context = fsopen(type.c_str(), FSOPEN_CLOEXEC);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        refusal_ = "mkdir " + directory + ": " + std::strerror(errno);
    } else if (context == -1) {
        refusal_ = "fsopen " + type + ": " + std::strerror(errno);
    }
    // Each pair goes in as a key and a value of its own, so a comma in a value does not split it
    // as it would in one option string.
    for (const auto& [key, value] : parameters) {
        if (refusal_.empty() && fsconfig(context, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0) {
            refusal_ = "fsconfig ";
            refusal_.append(key).append("=").append(value).append(": ").append(std::strerror(errno));
        }
    }
    if (refusal_.empty() && fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        refusal_ = "cannot make " + type + ": " + std::strerror(errno);
    }
    const int made = refusal_.empty() ? fsmount(context, FSMOUNT_CLOEXEC, 0) : -1;
    // fsmount gives a mount that is attached nowhere yet; move_mount puts it on the directory. The
    // empty source path with its flag means the mount that the descriptor itself refers to.
    if (refusal_.empty() &&
        (made == -1 || move_mount(made, "", AT_FDCWD, directory.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)) {
        refusal_ = "cannot mount " + type + ": " + std::strerror(errno);
    }
    // Once attached, the mount no longer depends on these descriptors. After a failed move_mount,
    // closing made lets go of the unattached mount.
    for (const int fd : {context, made}) {
        if (fd != -1) {
            close(fd);
        }
    }
}

bool Mount::makeReadOnly()
{
    // The kernel refuses this remount while a file on it is open for writing, so writers have to
    // be closed before the call.
    if (mounted() && mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        refusal_ = std::string("cannot mount read-only: ") + std::strerror(errno);
        return false;
    }
    return mounted();
}

Mount::~Mount()
{
    if (mounted()) {
        // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open,
        // where a plain unmount would fail as busy.
        umount2(directory_.c_str(), MNT_DETACH);
    }
}

// Runs a command found through PATH, with its output discarded, and waits for it. A missing
// program, a death by signal and a nonzero exit all give false, so callers cannot tell them apart.
// The words are taken by value because argv needs writable strings.
bool succeeds(std::vector<std::string> words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = 0;
    const bool ran = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    posix_spawn_file_actions_destroy(&quiet);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two partitions of a partitioned disk, in 512-byte sectors: its
// first and its count. 6 MiB at 1 MiB, and 8 MiB at 8 MiB.
constexpr unsigned int kPartitions[2][2] = {{2048, 12288}, {16384, 16384}};

static void writePartitionTable(int fd)
{
    // The classic partition table in the first sector: 16-byte entries from byte 446, and a
    // two-byte signature at the end. Fields not written here, among them the unused entries, stay
    // zero.
    unsigned char table[512] = {};
    for (size_t i = 0; i < 2; ++i) {
        unsigned char* entry = table + 446 + 16 * i;
        entry[4] = 0x83;
        // Start and count are stored lowest byte first whatever the machine's own order. The start
        // 2048 is 0x800, so bytes 8 to 11 of the first entry become 00 08 00 00.
        for (int byte = 0; byte < 4; ++byte) {
            entry[8 + byte] = static_cast<unsigned char>(kPartitions[i][0] >> (8 * byte));
            entry[12 + byte] = static_cast<unsigned char>(kPartitions[i][1] >> (8 * byte));
        }
    }
    table[510] = 0x55;
    table[511] = 0xAA;
    if (pwrite(fd, table, sizeof table, 0) != static_cast<ssize_t>(sizeof table)) {
        throw std::runtime_error("cannot write a partition table");
    }
}

// The folder in sysfs of partition number of the loop device disk.
static std::string partitionFolder(const std::string& disk, int number)
{
    // For "/dev/loop10" and partition 1 this gives "/sys/block/loop10/loop10p1".
    const std::string name = disk.substr(disk.rfind('/') + 1);
    return "/sys/block/" + name + "/" + name + "p" + std::to_string(number);
}

// A node, at path, for partition number of the loop device disk, made from
// its number in sysfs.
static bool makePartitionNode(const std::string& disk, int number, const std::string& path)
{
    std::ifstream file(partitionFolder(disk, number) + "/dev");
    unsigned int major = 0;
    unsigned int minor = 0;
    char colon = 0;
    // The file holds text such as "259:3". A missing file or another separator gives false, and so
    // does a path that exists already, since mknod does not replace it.
    return static_cast<bool>(file >> major >> colon >> minor) && colon == ':' &&
           mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0;
}

bool addPartition(const std::string& disk, int number, unsigned int start, unsigned int count,
                  const std::string& path)
{
    // If the kernel's own scan has already found the partition, only the node is left to make, and
    // start and count are not used. Otherwise the kernel is asked to add the partition.
    if (access(partitionFolder(disk, number).c_str(), F_OK) != 0) {
        const int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            return false;
        }
        blkpg_partition partition{};
        // The request counts in bytes, so 2048 sectors become 1048576. Widening before the
        // multiplication keeps starts of 4 GiB and more from overflowing 32 bits.
        partition.start = static_cast<long long>(start) * 512;
        partition.length = static_cast<long long>(count) * 512;
        partition.pno = number;
        blkpg_ioctl_arg request{};
        request.op = BLKPG_ADD_PARTITION;
        request.datalen = sizeof partition;
        request.data = &partition;
        const bool added = ioctl(fd, BLKPG, &request) == 0;
        close(fd);
        if (!added) {
            return false;
        }
    }
    return makePartitionNode(disk, number, path);
}

// Makes an image file, formats it, attaches it to a loop device and mounts it. A missing program
// or kernel feature goes into refusal_ and ends the work early; an image that cannot be made
// throws. The device has to outlive the mount that is made on it.
LoopFileSystem::LoopFileSystem(Kind kind, const std::string& image, const std::string& directory)
    : image_(image)
{
    // The partitioned image is exactly as long as its table needs: the second partition ends at
    // sector 16384 + 16384 = 32768, which is 16 MiB. Changing kPartitions may mean changing this
    // size. ftruncate leaves the file sparse, so little disk space is used.
    const off_t size = kind == btrfs             ? off_t{128} << 20
                       : kind == ext4OnPartition ? off_t{16} << 20
                                                 : off_t{4} << 20;
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 || ftruncate(fd, size) != 0) {
        throw std::runtime_error("cannot make " + image);
    }
    if (kind == ext4OnPartition) {
        writePartitionTable(fd);
    }
    close(fd);
    // An ext4 inode of 128 bytes has no room for the fractions of a second in its times; one of
    // 256 bytes has. The size is what makes ext4WholeSeconds differ from ext4.
    const char* inodeSize = kind == ext4WholeSeconds ? "128" : "256";
    const char* type = kind == btrfs ? "btrfs" : kind == ext3 ? "ext3" : "ext4";
    // File systems on the whole disk are made in the image before it is attached, and -F lets mkfs
    // work on a plain file. For ext4OnPartition mkfs has to wait until the partition has a node.
    if ((kind == ext4WholeSeconds || kind == ext4 || kind == ext3) &&
        !succeeds({std::string("mkfs.") + type, "-q", "-F", "-I", inodeSize, image})) {
        refusal_ = std::string("mkfs.") + type + " failed or is missing (Debian's e2fsprogs)";
        return;
    }
    if (kind == btrfs && !succeeds({"mkfs.btrfs", "-q", "-f", image})) {
        refusal_ = "mkfs.btrfs failed or is missing (Debian's btrfs-progs)";
        return;
    }
    // Numbered 10 or more, so that a number misread in any base shows.
    loop_ = std::make_unique<LoopDevice>(image, kind == ext4OnPartition, 10);
    if (loop_->path().empty()) {
        refusal_ = loop_->refusal();
        return;
    }
    std::string device = loop_->path();
    if (kind == ext4OnPartition) {
        if (!addPartition(device, 1, kPartitions[0][0], kPartitions[0][1], partitionPath(1)) ||
            !addPartition(device, 2, kPartitions[1][0], kPartitions[1][1], partitionPath(2))) {
            refusal_ = "the kernel made no partitions on " + device;
            return;
        }
        device = partitionPath(1);
        if (!succeeds({"mkfs.ext4", "-q", "-F", device})) {
            refusal_ = "mkfs.ext4 failed or is missing (Debian's e2fsprogs)";
            return;
        }
    }
    mount_ = std::make_unique<Mount>(directory, type, device, "");
    if (!mount_->mounted()) {
        refusal_ = mount_->refusal();
    }
}

bool LoopFileSystem::makeReadOnly()
{
    // Copies the mount's reason, so that a caller finds every refusal in this object whichever
    // step it came from.
    if (ready() && !mount_->makeReadOnly()) {
        refusal_ = mount_->refusal();
    }
    return ready();
}

FuseFatDisk::FuseFatDisk(const std::string& image, const std::string& directory) : directory_(directory)
{
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 || ftruncate(fd, off_t{8} << 20) != 0) {
        throw std::runtime_error("cannot make " + image);
    }
    close(fd);
    // The image is formatted before fusefat opens it. Nothing here makes the directory, so it must
    // exist already.
    if (!succeeds({"mkfs.fat", image})) {
        refusal_ = "mkfs.fat failed or is missing (Debian's dosfstools)";
    } else if (!succeeds({"fusefat", "-o", "rw+", image, directory})) {
        refusal_ = "fusefat failed or is missing (Debian's fusefat)";
    }
}

FuseFatDisk::~FuseFatDisk()
{
    if (ready()) {
        umount2(directory_.c_str(), MNT_DETACH);
    }
}

// Writes all of bytes to fd; false when the reader went away first.
static bool writeAll(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        // A write to a pipe may take just part of the bytes, so the rest is offered again. The
        // processes forked here that use this function ignore SIGPIPE first; otherwise a reader
        // that went away would kill them before false could be returned.
        const ssize_t n = ::write(fd, bytes, length);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

static bool waitsForPartnerToCome(pid_t pid);

// Works one end of a named pipe in a child process, because opening a named pipe waits for the
// other end and would block the test. The meaning of bytes depends on the role: for feeds it is
// the data to send, otherwise the path of the file that receives the copy.
FifoPeer::FifoPeer(Role role, const std::string& fifo, const std::string& bytes) : pid_(fork())
{
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ != 0) {
        return;
    }
    signal(SIGPIPE, SIG_IGN);
    if (role == feeds) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        // _exit leaves without running the test program's exit handlers or flushing its copied
        // output buffers a second time. The same holds for the other forked children.
        _exit(fd != -1 && writeAll(fd, bytes.data(), bytes.size()) ? 0 : 1);
    }
    // This open waits for a writer, so the copy is not created or emptied before the other end has
    // come.
    const int in = open(fifo.c_str(), O_RDONLY);
    const int out = open(bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buffer[4096];
    ssize_t n = 0;
    while (in != -1 && out != -1 && (n = ::read(in, buffer, sizeof buffer)) > 0) {
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            _exit(1);
        }
    }
    _exit(in != -1 && out != -1 && n == 0 ? 0 : 1);
}

bool FifoPeer::finish()
{
    int status = 0;
    const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    // The process has been collected and its number may be given to another one, so it is
    // forgotten here. The destructor then kills nothing, and a second finish() returns false.
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool FifoPeer::waitsForPartner() const
{
    return pid_ > 0 && waitsForPartnerToCome(pid_);
}

FifoPeer::~FifoPeer()
{
    if (pid_ > 0) {
        // The peer may still be waiting for a partner that will not come, so it is killed before
        // it is waited for.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Starts the helper program and talks to it over two pipes: it reports "writing" when it is in
// place, finish() sends "go", and it answers "written" before it exits. The constructor returns
// only after the first answer, or after the helper has closed its output.
HeldWriter::HeldWriter(const std::string& file, long offset)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The pipe ends close themselves at exec, but the copies that dup2 makes do not, so the
        // helper keeps its standard input and output and none of the spare ends.
        dup2(in[0], 0);
        dup2(out[1], 1);
        const std::string at = std::to_string(offset);
        execl(HELD_WRITER, HELD_WRITER, file.c_str(), at.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's copy of the helper's output end closed, the read below gets an end of file
    // if the helper dies, and does not wait forever.
    close(in[0]);
    close(out[1]);
    toWriter_ = in[1];
    fromWriter_ = out[0];
    char line[16] = {};
    const ssize_t n = ::read(fromWriter_, line, sizeof line - 1);
    if (n <= 0 || std::string(line, static_cast<size_t>(n)) != "writing\n") {
        refusal_ = "the held writer did not start (it needs root, or vm.unprivileged_userfaultfd)";
    }
}

bool HeldWriter::finish()
{
    char line[16] = {};
    const bool told = ::write(toWriter_, "go\n", 3) == 3;
    // The helper is asked for its answer only if it was told to go on. It is waited for in either
    // case, and success needs both the answer and a zero exit status.
    const ssize_t n = told ? ::read(fromWriter_, line, sizeof line - 1) : -1;
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return n > 0 && std::string(line, static_cast<size_t>(n)) == "written\n" && ended && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

HeldWriter::~HeldWriter()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(toWriter_);
    close(fromWriter_);
}

ToolHold::ToolHold(const ScratchDir& dir) : base_(dir.outside("hold"))
{
    if (mkfifo((base_ + ".held").c_str(), 0600) != 0 || mkfifo((base_ + ".go").c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Open for writing too, so that the open does not wait and endWait()
    // can end the read.
    held_ = open((base_ + ".held").c_str(), O_RDWR | O_CLOEXEC);
    if (held_ == -1) {
        throw std::runtime_error("cannot open " + base_ + ".held");
    }
}

ToolHold::~ToolHold()
{
    close(held_);
    unlink((base_ + ".held").c_str());
    unlink((base_ + ".go").c_str());
}

bool ToolHold::waitUntilHeld()
{
    char line[8] = {};
    const ssize_t n = ::read(held_, line, 5);
    // Every message on this pipe is five bytes long: "held\n" from the held side, or "over\n" from
    // endWait(), which ends the read with false. A message of another length would break the
    // count.
    return n == 5 && std::string(line, 5) == "held\n";
}

void ToolHold::release()
{
    // The opening is the signal and no byte is sent. It waits until the other side has opened the
    // pipe for reading, and the close then gives that side an end of file.
    const int go = open((base_ + ".go").c_str(), O_WRONLY | O_CLOEXEC);
    if (go != -1) {
        close(go);
    }
}

void ToolHold::endWait()
{
    [[maybe_unused]] const ssize_t n = ::write(held_, "over\n", 5);
}

// The process that fills a standard input pipe, endlessly if asked, until
// the tool stops reading.
static pid_t startFeeder(const int (&pipeEnds)[2], const RunOptions& options)
{
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The feeder must not hold a reading end itself, or its writes would go on waiting for room
    // after the tool had gone, instead of failing.
    close(pipeEnds[0]);
    const int writeEnd = pipeEnds[1];
    signal(SIGPIPE, SIG_IGN);
    if (!writeAll(writeEnd, options.stdinBytes.data(), options.stdinBytes.size())) {
        _exit(0);
    }
    const std::string erased(65536, '\xFF');
    while (options.stdinEndless && writeAll(writeEnd, erased.data(), erased.size())) {
    }
    // Staying alive keeps the writing end open, so the tool gets no end of file after the bytes.
    // run() ends this process with SIGKILL.
    while (options.stdinPauses) {
        pause();
    }
    _exit(0);
}

// In the child: an empty file bound read-only over /dev/null, seen by this
// process alone. (A device node opens for writing even on a read-only
// mount.)
static bool makeDevNullReadOnly(const std::string& emptyFile)
{
    // The mounts are first made private, or the change would spread to the namespace it was copied
    // from. Read-only takes a second call because the one that makes a bind mount ignores that
    // flag.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(emptyFile.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, "/dev/null", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A pseudo-terminal in raw mode: the master, and the path of its other
// end, which the caller opens.
static int openTerminal(std::string& slavePath, const RunOptions& options)
{
    // O_NOCTTY keeps the terminal from becoming the test program's own; the child takes it as its
    // controlling terminal later.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath = ptsname(master);
    const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode {};
    if (slave == -1 || tcgetattr(slave, &mode) != 0) {
        throw std::runtime_error("cannot open " + slavePath);
    }
    // Raw mode passes the output through unchanged. Otherwise the terminal would turn each "\n"
    // into "\r\n" and comparisons would fail.
    cfmakeraw(&mode);
    if (options.terminalBackground) {
        // With TOSTOP, a background job that writes to its terminal is stopped by a signal, which
        // runInTheBackground() looks for.
        mode.c_lflag |= TOSTOP;
    }
    if (tcsetattr(slave, TCSANOW, &mode) != 0) {
        throw std::runtime_error("cannot make " + slavePath + " raw");
    }
    const struct winsize size = {24, static_cast<unsigned short>(options.terminalColumns), 0, 0};
    if (options.terminalColumns != 0 && ioctl(slave, TIOCSWINSZ, &size) != 0) {
        throw std::runtime_error("cannot size " + slavePath);
    }
    // The open master keeps the pair alive, so the mode and the size are still in force when the
    // child opens this end again.
    close(slave);
    return master;
}

// In the child, the session's leader and its terminal's foreground: goes
// on as a process of a group of its own, a background job, while this one
// waits for it. A job that the terminal stops is killed.
static void runInTheBackground()
{
    const pid_t job = fork();
    if (job == 0) {
        // A group of its own is what puts the job in the background, since the terminal's
        // foreground group stays that of the parent. The job returns from here and goes on to
        // exec; the parent never returns.
        if (setpgid(0, 0) != 0) {
            _exit(125);
        }
        return;
    }
    int status = 0;
    // WUNTRACED makes waitpid report a stopped job as well as an ended one; without it a job
    // stopped by the terminal would be waited for forever.
    if (job < 0 || waitpid(job, &status, WUNTRACED) != job) {
        _exit(125);
    }
    if (WIFSTOPPED(status)) {
        kill(job, SIGKILL);
        waitpid(job, &status, 0);
        _exit(kStoppedByTerminal);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// Everything that comes out of fd until its other end is closed.
static std::string drain(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    // A pipe ends with a read of 0, while a terminal's master fails with an error once its other
    // end is closed. Both end the loop.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// Waits until the process waits in the open of a named pipe for its other
// end, or has ended; false when it has ended.
static bool waitsForPartnerToCome(pid_t pid)
{
    // wchan names the kernel function in which the process sleeps, and wait_for_partner is the one
    // for opening a named pipe.
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    for (;;) {
        std::ifstream file(wchan);
        std::string where;
        std::getline(file, where);
        if (where == "wait_for_partner") {
            return true;
        }
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        // The state follows the program's name, which stands in parentheses and may itself hold
        // one, so the last ")" is searched for: in "12 (a) b) S" it leads to S. Z means ended but
        // not yet collected, so this must be called before waitpid.
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] == 'Z') {
            return false;
        }
        sched_yield();
    }
}

// In the child: each file bound over another, seen by this process alone.
static bool bindFiles(const std::vector<std::pair<std::string, std::string>>& binds)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    for (const auto& bind : binds) {
        // Each pair is the file to show, then the place it covers, and both must exist. A place
        // named twice shows the later file.
        if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

// In the child: an empty folder in place of this one, seen by this
// process alone.
static bool hideFolder(const char* folder)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder, "tmpfs", 0, "size=4k") == 0;
}

static std::string slurp(const std::string& fileName)
{
    // A file that cannot be opened gives an empty string, unlike ScratchDir::read(), which throws.
    std::ifstream file(fileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

ToolResult ScratchDir::run(const std::vector<std::string>& args, const RunOptions& options) const
{
    const std::string outName = root_ + "/stdout";
    const std::string errName = root_ + "/stderr";
    const std::string binary = options.binary.empty() ? toolBinary() : options.binary;

    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envStrings.emplace_back(*entry);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());

    // The wrapper, the emulator, then the tool: started through the
    // first, the tool's program name is its path.
    std::vector<std::string> argStrings =
        options.wrapper.empty() ? words(std::getenv("BOOTBLOCK_TEST_WRAPPER")) : options.wrapper;
    const std::vector<std::string> emulator = words(toolEmulator());
    argStrings.insert(argStrings.end(), emulator.begin(), emulator.end());
    ToolResult result{};
    std::string program = binary;
    // Started directly, the tool is named by the last part of its path or by programName. Behind a
    // wrapper or an emulator the first word is the program to start, and the tool's full path
    // follows as an argument so that it can be found; programName has no effect then.
    if (argStrings.empty()) {
        result.argv0 =
            options.programName.empty() ? binary.substr(binary.rfind('/') + 1) : options.programName;
    } else {
        program = argStrings[0];
        result.argv0 = binary;
    }
    argStrings.push_back(result.argv0);
    std::string terminalPath;
    const int terminal =
        options.stdoutTerminal || options.stderrTerminal ? openTerminal(terminalPath, options) : -1;
    for (const std::string& arg : args) {
        argStrings.push_back(arg == "@tty@" ? terminalPath : arg);
    }

    // Everything the child needs is built before the fork.
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    // The pointers refer to the strings' own memory, so neither list of strings may change from
    // here until the exec.
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int stdinPipe[2] = {-1, -1};
    pid_t feeder = -1;
    if (options.stdinIsPipe) {
        if (pipe(stdinPipe) != 0) {
            throw std::runtime_error("pipe failed");
        }
        feeder = startFeeder(stdinPipe, options);
        // Once this copy is closed the feeder holds the last writing end, so the tool sees an end
        // of file as soon as the feeder exits.
        close(stdinPipe[1]);
        if (feeder < 0) {
            throw std::runtime_error("fork failed");
        }
    }

    const std::string nullFile = root_ + "/null";
    if (options.readOnlyDevNull) {
        const int fd = open(nullFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd == -1) {
            throw std::runtime_error("cannot make " + nullFile);
        }
        close(fd);
    }
    int outPipe[2] = {-1, -1};
    // The pipe is read only after the tool has ended, so a write to a full pipe must not wait.
    // O_NONBLOCK makes it fail instead, and both sides of the fork share that setting.
    if (options.stdoutPipeCapacity != 0 &&
        (pipe2(outPipe, O_CLOEXEC) != 0 ||
         fcntl(outPipe[1], F_SETPIPE_SZ, options.stdoutPipeCapacity) == -1 ||
         fcntl(outPipe[1], F_SETFL, O_NONBLOCK) == -1)) {
        throw std::runtime_error("cannot make the output pipe");
    }

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int in = options.stdinIsPipe ? stdinPipe[0] : open("/dev/null", O_RDONLY);
        int out = -1;
        if (options.stdoutTerminal) {
            out = open(terminalPath.c_str(), O_RDWR | O_NOCTTY);
        } else if (outPipe[1] != -1) {
            out = outPipe[1];
        } else {
            // The capture file starts empty for each run, while a file named by the test is
            // appended to and not returned in the result. It is opened before the chdir, so a
            // relative stdoutPath starts from the test program's folder.
            out = options.stdoutPath.empty()
                      ? open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                      : open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        const int err = options.stderrTerminal ? open(terminalPath.c_str(), O_RDWR | O_NOCTTY)
                                               : open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(work_.c_str()) != 0) {
            // Failed preparation shows up as the exit status: 127 for the descriptors, the working
            // folder or the exec, 125 for the terminal or the background job, 126 for the
            // restrictions below.
            _exit(127);
        }
        for (const int fd : {in, out, err}) {
            if (fd > 2) {
                close(fd);
            }
        }
        // A session of its own, whose controlling terminal is the
        // pseudo-terminal.
        if (terminal != -1 && (setsid() == -1 || ioctl(options.stdoutTerminal ? 1 : 2, TIOCSCTTY, 0) != 0)) {
            _exit(125);
        }
        const struct rlimit limit = {static_cast<rlim_t>(options.descriptorLimit),
                                     static_cast<rlim_t>(options.descriptorLimit)};
        // The order matters: mounting needs privileges, so changing the user comes last, and
        // within that the groups go before the user, because after setuid the process may no
        // longer change them.
        if ((options.withoutDev && !hideFolder("/dev")) || (options.withoutProc && !hideFolder("/proc")) ||
            (options.withoutSys && !hideFolder("/sys")) ||
            (options.readOnlyDevNull && !makeDevNullReadOnly(nullFile)) ||
            (!options.binds.empty() && !bindFiles(options.binds)) ||
            (options.descriptorLimit != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) ||
            (options.user != 0 &&
             (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))) {
            _exit(126);
        }
        // Closed only after the setup above, whose own opens would otherwise take the freed low
        // numbers.
        for (const int fd : options.closedDescriptors) {
            close(fd);
        }
        umask(options.umask);
        if (options.stdinEndless || options.stdinPauses || !options.binds.empty()) {
            // The alarm survives the exec, so by default SIGALRM ends a tool that hangs after 60
            // seconds, and its status becomes -1.
            alarm(60);
        }
        if (options.terminalBackground) {
            runInTheBackground();
        }
        // PATH is searched only for a name without a slash, so a wrapper can be given by its bare
        // name.
        execvpe(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (options.stdinIsPipe) {
        // If this copy stayed open, the feeder would still have a reader after the tool's exit and
        // its writes would not fail. The output pipe's writing end is closed for the matching
        // reason: drain() needs an end of file.
        close(stdinPipe[0]);
    }
    if (outPipe[1] != -1) {
        close(outPipe[1]);
    }
    std::unique_ptr<FifoPeer> lateReader;
    // The reader starts only once the tool is seen waiting in the open of the pipe. If the tool
    // ends without getting there, no reader is started, as it would find no writer.
    if (!options.lateFifoReader.empty() && waitsForPartnerToCome(pid)) {
        lateReader =
            std::make_unique<FifoPeer>(FifoPeer::drains, path(options.lateFifoReader), options.lateFifoCopy);
    }
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) != pid) {
        throw std::runtime_error("waitpid failed");
    }
    if (feeder > 0) {
        // An endless or pausing feeder may not end by itself, so it is killed, then waited for so
        // that no ended process is left behind.
        kill(feeder, SIGKILL);
        waitpid(feeder, nullptr, 0);
    }
    if (lateReader) {
        // Waits until the copy is complete, so the test can read lateFifoCopy as soon as run()
        // returns.
        lateReader->finish();
    }
    // A tool killed by a signal gives -1, which no ordinary exit status can be.
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    const std::string onTerminal = terminal != -1 ? drain(terminal) : "";
    if (terminal != -1) {
        close(terminal);
    }
    if (options.stdoutTerminal) {
        result.out = onTerminal;
    } else if (outPipe[0] != -1) {
        result.out = drain(outPipe[0]);
        close(outPipe[0]);
    } else {
        result.out = options.stdoutPath.empty() ? slurp(outName) : "";
    }
    // With both streams on the terminal their text arrives mixed in one stream, and all of it goes
    // to out.
    result.err = options.stderrTerminal && !options.stdoutTerminal ? onTerminal : slurp(errName);
    return result;
}

ToolResult runWithFaults(const ScratchDir& dir, const std::string& faults,
                         const std::vector<std::string>& args, RunOptions options)
{
    const std::string marker = dir.outside("marker");
    // These settings tell the preloaded library which faults to inject, where to record them and
    // which file is meant. The options are this function's own copy, so the caller's stay as they
    // were.
    options.env.insert(options.env.end(), {"FAULT_INJECT=" + faults, "FAULT_MARKER=" + marker,
                                           "FAULT_TARGET=" + dir.path("src.bin")});
    // The faults that hand the tool times of their own stand for a kernel
    // whose times can hide a write, on every file system: one before 6.13.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& entry) { return entry.rfind("FAULT_KERNEL=", 0) == 0; })) {
        options.env.emplace_back("FAULT_KERNEL=6.12.0");
    }
    // Preloaded into the tool alone, not into a wrapper that runs it.
    if (options.wrapper.empty()) {
        options.env.emplace_back("LD_PRELOAD=" FAULT_SHIM);
    } else {
        // The wrapper is told to set the variable for the program it runs, so a wrapper used here
        // has to accept -E followed by a setting.
        options.wrapper.insert(options.wrapper.end(), {"-E", "LD_PRELOAD=" FAULT_SHIM});
    }
    // A marker left by an earlier run in the same folder would add its lines to the count below.
    unlink(marker.c_str());
    ToolResult result = dir.run(args, options);
    const std::string fired = slurp(marker);
    // One marker line is expected per fault: "a,b,c" has two commas and so needs three lines. This
    // catches a test that passes only because its fault never happened. A mismatch fails the test
    // but still returns the result.
    EXPECT_EQ(std::count(fired.begin(), fired.end(), '\n'), std::count(faults.begin(), faults.end(), ',') + 1)
        << "not every fault of " << faults << " was injected";
    return result;
}
