// SPDX-License-Identifier: MIT
// Random storage stacks, each built from a seed in a mount namespace of the
// test's own: files; loop devices at random offsets and size limits, over
// files and over other devices; partitions; ext4, btrfs, XFS and erofs on
// them, mounted or not; overlays; bind mounts; a swap. The stack knows from
// its own making which names share bytes and which are in use, and random
// pairs of its names are run through the tool and its answer held to that.
// Where the tool refuses, neither file changes; where it writes, the output
// is exactly the image of the source. BOOTBLOCK_STACK_SEED and
// BOOTBLOCK_STACK_ROUNDS choose the stacks (a failure names both); every
// stack is taken down by name at the end of its round. Needs root, loop
// devices and mkfs.ext4; btrfs, XFS, erofs, overlays and swaps join where
// the machine has them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/swap.h>
#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// Sources are read whole, so only names this small are sources.
constexpr uint64_t kLargestSourceHere = 48 * kMiB;

enum class Kind { file, loop, partition };

// One name the tool can be given, and what it is.
struct Node {
    std::string name;  // relative to the work folder, or a /dev path
    Kind kind;
    int below = -1;         // a loop device's file or device, a partition's disk
    uint64_t start = 0;     // where it begins in below
    uint64_t size = 0;      // its bytes
    int fileSystem = -1;    // the file system of a file made in one, else -1
    int sameAs = -1;        // a bind mount's name for another node
    bool open = false;      // a file that a loop device or a mount holds open
    bool claimed = false;   // a device mounted or swapped on
    bool carries = false;   // a device with a file system or swap made on it
    bool readOnly = false;  // a file on erofs
    bool overlay = false;   // a file seen through an overlay
    bool partitioned = false;
};

struct FileSystem {
    std::string type;
    // The devices (or the file) it is mounted from; an overlay's are its
    // layers' file systems.
    std::vector<int> under;
    bool overlay = false;
    std::string folder;  // where it is mounted, in the work folder
};

struct Range {
    int node;
    uint64_t start;
    uint64_t end;
};

// Takes the stack down, last made first.
struct TakeDown {
    std::vector<std::function<void()>> steps;
    ~TakeDown()
    {
        while (!steps.empty()) {
            steps.back()();
            steps.pop_back();
        }
    }
};

struct Stack {
    const ScratchDir& dir;
    std::mt19937_64& random;
    std::vector<Node> nodes;
    std::vector<FileSystem> fileSystems;
    std::vector<std::string> story;  // how it was made, for a failure to show
    TakeDown down;
    int made = 0;                       // names made so far, to keep new ones apart
    std::map<std::string, int>& kinds;  // what was made, over all stacks

    uint64_t pick(uint64_t low, uint64_t high)
    {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    }
    bool chance(int percent) { return pick(1, 100) <= static_cast<uint64_t>(percent); }
    std::string fresh(const std::string& stem) { return stem + std::to_string(made++); }
    std::string where(const Node& node) const
    {
        return node.name[0] == '/' ? node.name : dir.path(node.name);
    }
    int real(int node) const { return nodes[size_t(node)].sameAs != -1 ? nodes[size_t(node)].sameAs : node; }
    const Node& at(int node) const { return nodes[size_t(node)]; }
};

void rangesOf(const Stack& stack, int node, uint64_t start, uint64_t end, std::vector<Range>& out)
{
    node = stack.real(node);
    out.push_back({node, start, end});
    const Node& n = stack.at(node);
    if (n.kind != Kind::file) {
        rangesOf(stack, n.below, n.start + start, n.start + std::min(end, n.size), out);
    }
}

void wholeRangesOf(const Stack& stack, int node, std::vector<Range>& out)
{
    rangesOf(stack, node, 0, stack.at(stack.real(node)).size, out);
}

void storageUnderFileSystem(const Stack& stack, int fileSystem, std::vector<Range>& out);

// The storage under the file system of the file at the end of node's
// chain: of a file, its own.
void storageUnderChainEnd(const Stack& stack, int node, std::vector<Range>& out)
{
    node = stack.real(node);
    while (stack.at(node).kind != Kind::file) {
        node = stack.real(stack.at(node).below);
    }
    if (stack.at(node).fileSystem != -1) {
        storageUnderFileSystem(stack, stack.at(node).fileSystem, out);
    }
}

void storageUnderFileSystem(const Stack& stack, int fileSystem, std::vector<Range>& out)
{
    const FileSystem& fs = stack.fileSystems[size_t(fileSystem)];
    for (const int under : fs.under) {
        if (fs.overlay) {
            storageUnderFileSystem(stack, under, out);
        } else {
            wholeRangesOf(stack, under, out);
            storageUnderChainEnd(stack, under, out);
        }
    }
}

bool meet(const std::vector<Range>& a, const std::vector<Range>& b)
{
    for (const Range& x : a) {
        for (const Range& y : b) {
            if (x.node == y.node && x.start < y.end && y.start < x.end) {
                return true;
            }
        }
    }
    return false;
}

enum class Verdict { written, source, busy, tooSmall };

const char* verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::written:
        return "written";
    case Verdict::source:
        return "is the source";
    case Verdict::busy:
        return "busy";
    case Verdict::tooSmall:
        return "too small";
    }
    return "?";
}

// Whether place is one of the places node's bytes lie in.
bool liesIn(const Stack& stack, int node, int place)
{
    std::vector<Range> bytes;
    wholeRangesOf(stack, node, bytes);
    return std::any_of(bytes.begin(), bytes.end(), [&](const Range& r) { return r.node == place; });
}

// A device the kernel holds: mounted or swapped on, or a disk with a
// partition so held.
bool held(const Stack& stack, int device)
{
    if (stack.at(device).claimed) {
        return true;
    }
    for (size_t i = 0; i < stack.nodes.size(); ++i) {
        const Node& n = stack.nodes[i];
        if (n.kind == Kind::partition && n.below == device && held(stack, int(i))) {
            return true;
        }
    }
    return false;
}

// A loop device in use: held, or under another loop device in use, at any
// depth.
bool loopInUse(const Stack& stack, int loop, int depth = 0)
{
    if (held(stack, loop)) {
        return true;
    }
    for (size_t i = 0; i < stack.nodes.size() && depth < 8; ++i) {
        if (int(i) != loop && stack.nodes[i].kind == Kind::loop && liesIn(stack, int(i), loop) &&
            loopInUse(stack, int(i), depth + 1)) {
            return true;
        }
    }
    return false;
}

// What the tool must answer for src and dst, by bootblock(1)'s rules.
Verdict truth(const Stack& stack, int src, int dst)
{
    std::vector<Range> srcRanges, dstRanges, underSrc, underDst;
    wholeRangesOf(stack, src, srcRanges);
    wholeRangesOf(stack, dst, dstRanges);
    storageUnderChainEnd(stack, src, underSrc);
    storageUnderChainEnd(stack, dst, underDst);
    if (meet(srcRanges, dstRanges) || meet(dstRanges, underSrc) || meet(srcRanges, underDst)) {
        return Verdict::source;
    }
    const Node& out = stack.at(stack.real(dst));
    if (out.kind == Kind::file && out.open) {
        return Verdict::busy;
    }
    if (out.kind != Kind::file) {
        // Held storage whose bytes meet the output's, the disk the output
        // lies in only by what in it is held; and a loop device in use
        // that rests on the output's bytes, all of it.
        for (size_t i = 0; i < stack.nodes.size(); ++i) {
            const Node& n = stack.nodes[i];
            const bool own = liesIn(stack, dst, int(i));
            std::vector<Range> inUse;
            if (n.kind != Kind::file && !(own && !n.claimed) &&
                (held(stack, int(i)) || (n.kind == Kind::loop && loopInUse(stack, int(i))))) {
                wholeRangesOf(stack, int(i), inUse);
            }
            if (meet(dstRanges, inUse)) {
                return Verdict::busy;
            }
        }
        if (out.size < 512 + stack.at(stack.real(src)).size) {
            return Verdict::tooSmall;
        }
    }
    return Verdict::written;
}

std::string randomBytes(std::mt19937_64& random, size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, length - i));
    }
    return bytes;
}

int addNode(Stack& stack, Node node, const std::string& how)
{
    stack.story.push_back(node.name + ": " + how);
    stack.nodes.push_back(std::move(node));
    return int(stack.nodes.size()) - 1;
}

// A file in the work folder, or in a mounted file system's folder.
int makeFile(Stack& stack, const std::string& folder, int fileSystem, uint64_t size)
{
    Node file{};
    file.name = (folder.empty() ? "" : folder + "/") + stack.fresh("f") + ".img";
    file.kind = Kind::file;
    file.size = size;
    file.fileSystem = fileSystem;
    const std::string head = randomBytes(stack.random, size_t(std::min<uint64_t>(size, 64 * kKiB)));
    stack.dir.write(file.name, head);
    if (truncate(stack.where(file).c_str(), off_t(size)) != 0) {
        return -1;
    }
    return addNode(stack, file, "a file of " + std::to_string(size) + " bytes");
}

bool offLimits(const Stack& stack, int node)
{
    const Node& n = stack.at(node);
    return n.sameAs != -1 || n.readOnly || n.overlay;
}

// A device that a file system or swap can be made on: nothing made on any
// bytes it shares, and none of them in use.
bool freeForMaking(const Stack& stack, int device)
{
    if (stack.at(device).kind == Kind::file || stack.at(device).partitioned) {
        return false;
    }
    std::vector<Range> bytes;
    wholeRangesOf(stack, device, bytes);
    for (size_t i = 0; i < stack.nodes.size(); ++i) {
        std::vector<Range> other;
        if (stack.nodes[i].carries || stack.nodes[i].claimed) {
            wholeRangesOf(stack, int(i), other);
        }
        if (meet(bytes, other)) {
            return false;
        }
    }
    return true;
}

// A node chosen by what it may be used for; -1 when none is.
int choose(Stack& stack, const std::function<bool(const Node&, int)>& wanted)
{
    std::vector<int> candidates;
    for (size_t i = 0; i < stack.nodes.size(); ++i) {
        if (wanted(stack.nodes[i], int(i))) {
            candidates.push_back(int(i));
        }
    }
    return candidates.empty() ? -1 : candidates[size_t(stack.pick(0, candidates.size() - 1))];
}

void addLoopOver(Stack& stack, int below, uint64_t start, uint64_t limit, bool partitions);

void addLoop(Stack& stack, bool partitions)
{
    const int below =
        choose(stack, [&](const Node& n, int i) { return !offLimits(stack, i) && n.size >= 2 * kMiB; });
    if (below == -1) {
        return;
    }
    const uint64_t room = stack.at(below).size;
    const uint64_t start = stack.chance(50) ? 0 : stack.pick(0, room / 2 / (64 * kKiB)) * 64 * kKiB;
    const uint64_t limit = stack.chance(50) ? 0 : stack.pick(16, (room - start) / (64 * kKiB)) * 64 * kKiB;
    addLoopOver(stack, below, start, limit, partitions);
}

void addLoopOver(Stack& stack, int below, uint64_t start, uint64_t limit, bool partitions)
{
    const uint64_t room = stack.at(below).size;
    auto loop = std::make_unique<LoopDevice>(stack.where(stack.at(below)), partitions, -1, start, limit);
    if (loop->path().empty()) {
        return;
    }
    Node node{};
    node.name = loop->path();
    node.kind = Kind::loop;
    node.below = below;
    node.start = start;
    node.size = limit != 0 ? limit : room - start;
    stack.nodes[size_t(below)].open = stack.nodes[size_t(below)].open || stack.at(below).kind == Kind::file;
    const int index =
        addNode(stack, node,
                "a loop device over " + stack.at(below).name + " from " + std::to_string(start) +
                    (limit != 0 ? ", " + std::to_string(limit) + " bytes" : ", to its end"));
    stack.down.steps.push_back(
        [held = std::shared_ptr<LoopDevice>(std::move(loop))]() mutable { held.reset(); });
    ++stack.kinds["loop device"];
    if (!partitions) {
        return;
    }
    // One or two partitions, each at least 1 MiB, with room between.
    const uint64_t sectors = stack.at(index).size / 512;
    uint64_t next = 2048;
    for (int number = 1; number <= 2 && next + 2048 < sectors; ++number) {
        const uint64_t first = next + stack.pick(0, 8) * 128;
        const uint64_t count = stack.pick(2048, std::max<uint64_t>(2048, (sectors - first) / 2));
        if (first + count > sectors) {
            break;
        }
        Node part{};
        part.name = stack.fresh("part");
        part.kind = Kind::partition;
        part.below = index;
        part.start = first * 512;
        part.size = count * 512;
        if (!addPartition(stack.at(index).name, number, unsigned(first), unsigned(count),
                          stack.where(part))) {
            return;
        }
        stack.nodes[size_t(index)].partitioned = true;
        ++stack.kinds["partition"];
        addNode(stack, part,
                "partition " + std::to_string(number) + " of " + stack.at(index).name + ", sectors " +
                    std::to_string(first) + " to " + std::to_string(first + count));
        next = first + count + stack.pick(0, 4) * 2048;
    }
}

// Files made in a mounted file system's folder.
void fillFileSystem(Stack& stack, const std::string& folder, int fileSystem)
{
    for (uint64_t n = stack.pick(1, 2); n > 0; --n) {
        makeFile(stack, folder, fileSystem, stack.pick(4, 64) * 64 * kKiB);
    }
}

void addFileSystem(Stack& stack)
{
    struct Type {
        const char* name;
        uint64_t least;
        std::vector<std::string> make;
    };
    const Type types[] = {
        {"ext4", 2 * kMiB, {"mkfs.ext4", "-q", "-F", "-E", "nodiscard"}},
        {"btrfs", 32 * kMiB, {"mkfs.btrfs", "-q", "-f", "-M"}},
        {"xfs", 300 * kMiB, {"mkfs.xfs", "-q", "-f", "-K"}},
    };
    // XFS wherever there is room for it, half the time.
    const bool roomForXfs = choose(stack, [&](const Node& n, int i) {
                                return n.size >= types[2].least && freeForMaking(stack, i);
                            }) != -1;
    const Type& type = types[roomForXfs && stack.chance(50) ? 2 : stack.pick(0, 1)];
    const int device =
        choose(stack, [&](const Node& n, int i) { return n.size >= type.least && freeForMaking(stack, i); });
    if (device == -1) {
        return;
    }
    std::vector<std::string> make = type.make;
    make.push_back(stack.where(stack.at(device)));
    std::vector<int> devices = {device};
    // A btrfs may take a second device.
    stack.nodes[size_t(device)].carries = true;
    const int second =
        std::strcmp(type.name, "btrfs") == 0 && stack.chance(40)
            ? choose(stack,
                     [&](const Node& n, int i) { return n.size >= type.least && freeForMaking(stack, i); })
            : -1;
    std::string options;
    if (second != -1) {
        make.insert(make.end() - 1, {"-d", "single", "-m", "single"});
        make.push_back(stack.where(stack.at(second)));
        devices.push_back(second);
        stack.nodes[size_t(second)].carries = true;
        options = "device=" + stack.where(stack.at(second));
    }
    std::string on;
    for (const int d : devices) {
        on += (on.empty() ? "" : " and ") + stack.at(d).name;
    }
    if (!succeeds(make)) {
        for (const int d : devices) {
            stack.nodes[size_t(d)].carries = false;
        }
        return;
    }
    stack.story.push_back(std::string(type.name) + " made on " + on);
    ++stack.kinds[type.name];
    if (!stack.chance(70)) {
        return;
    }
    const std::string folder = stack.fresh("mnt");
    auto mounted =
        std::make_unique<Mount>(stack.dir.path(folder), type.name, stack.where(stack.at(device)), options);
    if (!mounted->mounted()) {
        stack.story.push_back("  not mounted: " + mounted->refusal());
        return;
    }
    for (const int d : devices) {
        stack.nodes[size_t(d)].claimed = true;
    }
    stack.fileSystems.push_back(FileSystem{type.name, devices, false, folder});
    stack.story.push_back("  mounted on " + folder);
    ++stack.kinds["mounted"];
    if (devices.size() > 1) {
        ++stack.kinds["btrfs of two devices"];
    }
    stack.down.steps.push_back(
        [held = std::shared_ptr<Mount>(std::move(mounted))]() mutable { held.reset(); });
    fillFileSystem(stack, folder, int(stack.fileSystems.size()) - 1);
}

// An erofs image, of one file, mounted from the image directly.
void addErofs(Stack& stack)
{
    const std::string tree = stack.fresh("tree");
    ASSERT_EQ(mkdir(stack.dir.path(tree).c_str(), 0755), 0);
    stack.dir.write(tree + "/fw.bin", randomBytes(stack.random, size_t(stack.pick(1, 64) * kKiB)));
    Node image{};
    image.name = stack.fresh("erofs") + ".img";
    image.kind = Kind::file;
    if (!succeeds({"mkfs.erofs", stack.where(image), stack.dir.path(tree)})) {
        return;
    }
    struct stat status {};
    ASSERT_EQ(stat(stack.where(image).c_str(), &status), 0);
    image.size = uint64_t(status.st_size);
    const std::string folder = stack.fresh("ro");
    auto mounted = std::make_unique<Mount>(stack.dir.path(folder), "erofs", stack.where(image), "");
    if (!mounted->mounted()) {
        return;
    }
    image.open = true;
    ++stack.kinds["erofs"];
    const int index = addNode(stack, image, "an erofs image of " + tree);
    stack.fileSystems.push_back(FileSystem{"erofs", {index}, false, folder});
    stack.down.steps.push_back(
        [held = std::shared_ptr<Mount>(std::move(mounted))]() mutable { held.reset(); });
    Node file{};
    file.name = folder + "/fw.bin";
    file.kind = Kind::file;
    file.fileSystem = int(stack.fileSystems.size()) - 1;
    file.readOnly = true;
    ASSERT_EQ(stat(stack.where(file).c_str(), &status), 0);
    file.size = uint64_t(status.st_size);
    addNode(stack, file, "  mounted from the image on " + folder);
}

// An overlay whose lower layer lies in one mounted file system and whose
// upper layer lies in another, or the same; its file is in the lower one.
void addOverlay(Stack& stack)
{
    std::vector<int> writable;
    for (size_t i = 0; i < stack.fileSystems.size(); ++i) {
        if (stack.fileSystems[i].type != "erofs" && !stack.fileSystems[i].overlay) {
            writable.push_back(int(i));
        }
    }
    if (writable.empty()) {
        return;
    }
    const int lower = writable[size_t(stack.pick(0, writable.size() - 1))];
    const int upper = writable[size_t(stack.pick(0, writable.size() - 1))];
    const auto folderOf = [&](int fs) { return stack.fileSystems[size_t(fs)].folder; };
    const std::string name = stack.fresh("ov");
    const std::string lowerDir = folderOf(lower) + "/" + name + "-lower";
    const std::string upperDir = folderOf(upper) + "/" + name + "-upper";
    const std::string workDir = folderOf(upper) + "/" + name + "-work";
    for (const std::string& folder : {lowerDir, upperDir, workDir}) {
        ASSERT_EQ(mkdir(stack.dir.path(folder).c_str(), 0755), 0) << folder;
    }
    const std::string bytes = randomBytes(stack.random, size_t(stack.pick(1, 64) * kKiB));
    stack.dir.write(lowerDir + "/fw.bin", bytes);
    auto mounted = std::make_unique<Mount>(stack.dir.path(name), "overlay", "overlay",
                                           "lowerdir=" + stack.dir.path(lowerDir) +
                                               ",upperdir=" + stack.dir.path(upperDir) +
                                               ",workdir=" + stack.dir.path(workDir));
    if (!mounted->mounted()) {
        return;
    }
    stack.fileSystems.push_back(FileSystem{"overlay", {lower, upper}, true, name});
    ++stack.kinds["overlay"];
    stack.down.steps.push_back(
        [held = std::shared_ptr<Mount>(std::move(mounted))]() mutable { held.reset(); });
    Node file{};
    file.name = name + "/fw.bin";
    file.kind = Kind::file;
    file.size = bytes.size();
    file.fileSystem = int(stack.fileSystems.size()) - 1;
    file.overlay = true;
    addNode(stack, file, "an overlay of " + lowerDir + " under " + upperDir);
}

// A second name for a file, by a bind mount.
void addBind(Stack& stack)
{
    const int file =
        choose(stack, [&](const Node& n, int i) { return n.kind == Kind::file && !offLimits(stack, i); });
    if (file == -1) {
        return;
    }
    Node alias{};
    alias.name = stack.fresh("bind");
    alias.kind = Kind::file;
    alias.sameAs = file;
    stack.dir.write(alias.name, "");
    if (mount(stack.where(stack.at(file)).c_str(), stack.where(alias).c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
        return;
    }
    stack.down.steps.push_back([path = stack.where(alias)] { umount2(path.c_str(), MNT_DETACH); });
    addNode(stack, alias, "bound over from " + stack.at(file).name);
    ++stack.kinds["bind mount"];
}

void addSwap(Stack& stack)
{
    const int device = choose(stack, [&](const Node& n, int i) {
        return n.kind == Kind::loop && n.size >= kMiB && freeForMaking(stack, i);
    });
    if (device == -1 || !succeeds({"mkswap", stack.at(device).name}) ||
        swapon(stack.at(device).name.c_str(), 0) != 0) {
        return;
    }
    stack.nodes[size_t(device)].carries = true;
    stack.nodes[size_t(device)].claimed = true;
    stack.story.push_back("swap on " + stack.at(device).name);
    ++stack.kinds["swap"];
    stack.down.steps.push_back([path = stack.at(device).name] { swapoff(path.c_str()); });
}

void buildStack(Stack& stack)
{
    for (uint64_t n = stack.pick(2, 3); n > 0; --n) {
        makeFile(stack, "", -1, stack.pick(4, 48) * kMiB);
    }
    if (stack.chance(30)) {
        // Room for XFS, on a loop device over all of it.
        const int big = makeFile(stack, "", -1, 320 * kMiB);
        if (big != -1) {
            addLoopOver(stack, big, 0, 0, false);
        }
    }
    bool swapped = false;
    for (uint64_t step = stack.pick(6, 12); step > 0; --step) {
        switch (stack.pick(0, 11)) {
        case 0:
        case 1:
        case 2:
            addLoop(stack, false);
            break;
        case 3:
            addLoop(stack, true);
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            addFileSystem(stack);
            break;
        case 8:
            addOverlay(stack);
            break;
        case 9:
            addErofs(stack);
            break;
        case 10:
            addBind(stack);
            break;
        default:
            if (!swapped) {
                addSwap(stack);
                swapped = true;
            }
            break;
        }
    }
}

std::string describe(const Stack& stack)
{
    std::string text;
    for (const std::string& line : stack.story) {
        text += "  " + line + "\n";
    }
    return text;
}

// Whether node's bytes meet storage in use, which a mounted file system or
// a swap may write at any time.
bool live(const Stack& stack, int node)
{
    std::vector<Range> bytes, inUse;
    wholeRangesOf(stack, node, bytes);
    for (size_t i = 0; i < stack.nodes.size(); ++i) {
        if (stack.nodes[i].claimed) {
            wholeRangesOf(stack, int(i), inUse);
        }
    }
    return meet(bytes, inUse);
}

// Runs one pair, and says what went wrong, or "" when nothing did.
std::string tryPair(Stack& stack, int src, int dst)
{
    const Node& from = stack.at(stack.real(src));
    const std::string srcName = stack.at(src).name;
    const std::string dstName = stack.at(dst).name;
    const Verdict expected = truth(stack, src, dst);
    const std::string source = readFront(stack.dir, stack.at(src).name, size_t(from.size));
    if (source.size() != from.size) {
        return "the source could not be read: " + srcName;
    }
    const uint64_t dstSize = stack.at(stack.real(dst)).size;
    // A write of the image begins at the output's first byte, so its first
    // 4 MiB show whether a refused output was written at all.
    const std::string before =
        readFront(stack.dir, stack.at(dst).name, size_t(std::min<uint64_t>(dstSize, 4 * kMiB)));
    const ToolResult result = stack.dir.run({"-o", dstName, srcName});
    // An earlier write through a loop device may still lie in a cache
    // above the file it lands in; the next pair starts with it landed.
    sync();
    const int64_t size = int64_t(source.size());
    const uint32_t imageChecksum = wordSum(source);
    const uint32_t headerChecksum = headerSum(source.size(), imageChecksum);
    const std::string image = imageOf(source, imageChecksum, headerChecksum);
    std::string want;
    switch (expected) {
    case Verdict::source:
        want = reportHead(srcName, dstName) + "Input file size: " + std::to_string(size) +
               "\nOutput file is the source file: " + dstName + "\n";
        break;
    case Verdict::busy:
        want = reportHead(srcName, dstName) + "Input file size: " + std::to_string(size) +
               "\nCannot create output file: " + dstName + "  [error: Device or resource busy]\n";
        break;
    case Verdict::tooSmall:
        want = reportThrough(srcName, dstName, size, imageChecksum, headerChecksum) +
               "Output file write failed[error: No space left on device]\n";
        break;
    case Verdict::written:
        want = fullReport(srcName, dstName, size, imageChecksum, headerChecksum);
        break;
    }
    const std::string said = "expected " + std::string(verdictName(expected)) + ", the tool said (status " +
                             std::to_string(result.status) + "):\n" + result.out + result.err;
    if (result.out != want || result.status != (expected == Verdict::written ? 0 : 1)) {
        return said;
    }
    if (readFront(stack.dir, stack.at(src).name, size_t(from.size)) != source) {
        return "the source changed; " + said;
    }
    const std::string after = readFront(
        stack.dir, stack.at(dst).name,
        expected == Verdict::written ? image.size() + 1 : size_t(std::min<uint64_t>(dstSize, 4 * kMiB)));
    if (expected != Verdict::written) {
        return after == before || live(stack, dst) ? "" : "the refused output changed";
    }
    const bool isFile = stack.at(stack.real(dst)).kind == Kind::file;
    if (after.substr(0, image.size()) != image || (isFile && after.size() != image.size())) {
        return "the output is not the image; " + said;
    }
    if (isFile) {
        stack.nodes[size_t(stack.real(dst))].size = image.size();
    }
    return "";
}

// Whether an image of source's size fits where the file dst lies, with
// room to spare; a file system too full for it fails the write, which is
// no verdict on the names.
bool fitsInItsFileSystem(const Stack& stack, int src, int dst)
{
    const Node& out = stack.at(stack.real(dst));
    struct statvfs room {};
    if (out.kind != Kind::file || out.fileSystem == -1) {
        return true;
    }
    const std::string path = stack.where(out);
    if (statvfs(path.substr(0, path.rfind('/')).c_str(), &room) != 0) {
        return false;
    }
    return 512 + stack.at(stack.real(src)).size + 4 * kMiB <=
           out.size + uint64_t(room.f_bavail) * room.f_frsize;
}

uint64_t environmentNumber(const char* name, uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

}  // namespace

TEST(StorageStacks, TheToolKnowsWhatEachRandomStackShares)
{
    SKIP_UNDER_EMULATION("btrfs and loop ioctls do not pass through it");
    if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0) {
        GTEST_SKIP() << "needs root and loop devices";
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
    }
    if (!succeeds({"mkfs.ext4", "-V"})) {
        GTEST_SKIP() << "no mkfs.ext4";
    }
    const uint64_t seed = environmentNumber("BOOTBLOCK_STACK_SEED", 20261219);
    const uint64_t rounds = environmentNumber("BOOTBLOCK_STACK_ROUNDS", 36);
    int verdicts[4] = {};
    std::map<std::string, int> kinds;
    for (uint64_t round = 0; round < rounds; ++round) {
        std::mt19937_64 random(seed + round);
        ScratchDir dir;
        Stack stack{dir, random, {}, {}, {}, {}, 0, kinds};
        buildStack(stack);
        ASSERT_FALSE(HasFatalFailure());
        sync();
        for (uint64_t pair = 0; pair < 10; ++pair) {
            const int src = choose(stack, [&](const Node&, int i) {
                const Node& real = stack.at(stack.real(i));
                return real.size <= kLargestSourceHere && real.size > 0 && !live(stack, i);
            });
            const int dst = choose(stack, [&](const Node& n, int i) {
                const Node& real = stack.at(stack.real(i));
                // Written through an overlay, or between an overlay's file
                // and its layers, goes unseen by bootblock(1)'s account.
                const bool unseen = stack.at(src).overlay && real.kind == Kind::file && real.fileSystem != -1;
                return !n.overlay && !real.readOnly && !unseen;
            });
            if (src == -1 || dst == -1) {
                break;
            }
            if (truth(stack, src, dst) == Verdict::written && !fitsInItsFileSystem(stack, src, dst)) {
                continue;
            }
            const std::string wrong = tryPair(stack, src, dst);
            ++verdicts[int(truth(stack, src, dst))];
            if (!wrong.empty()) {
                ADD_FAILURE() << "seed " << seed << ", round " << round
                              << " (BOOTBLOCK_STACK_SEED=" << seed + round
                              << " BOOTBLOCK_STACK_ROUNDS=1): -o " << stack.at(dst).name << " "
                              << stack.at(src).name << "\n"
                              << wrong << "the stack:\n"
                              << describe(stack);
                break;
            }
        }
    }
    std::string made;
    for (const auto& [kind, count] : kinds) {
        made += " " + std::to_string(count) + " " + kind + ",";
    }
    std::printf("%llu stacks from seed %llu, of%s: %d written, %d the source, %d busy, %d too small\n",
                static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(seed), made.c_str(),
                verdicts[0], verdicts[1], verdicts[2], verdicts[3]);
    // Stacks that never came to a verdict of each kind prove nothing of it.
    if (!HasFailure() && rounds >= 8) {
        EXPECT_GT(verdicts[int(Verdict::written)], 0);
        EXPECT_GT(verdicts[int(Verdict::source)], 0);
        EXPECT_GT(verdicts[int(Verdict::busy)], 0);
        EXPECT_GT(kinds["ext4"], 0);
        EXPECT_GT(kinds["loop device"], 0);
    }
}
