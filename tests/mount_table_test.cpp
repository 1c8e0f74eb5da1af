// SPDX-License-Identifier: MIT
// The mount's type asked of the kernel and found in the table: the same
// answer for every mount this process can reach.
#include "mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

struct Point {
    std::string path;
    unsigned long id;
};

// The table's mount points, but for those with escaped characters in
// their names.
std::vector<Point> mountPoints()
{
    std::vector<Point> points;
    MountTable table{};
    if (!openMountTable(table)) {
        return points;
    }
    MountEntry entry{};
    while (nextMount(table, entry)) {
        if (std::string(entry.point).find('\\') == std::string::npos) {
            points.push_back({entry.point, entry.id});
        }
    }
    closeMountTable(table);
    return points;
}

TEST(MountTable, TheKernelAndTheTableGiveTheSameType)
{
    char probe[64];
    const int root = open("/", O_PATH | O_CLOEXEC);
    ASSERT_NE(root, -1);
    const MountLook look = mountedTypeFromKernel(root, probe, sizeof probe);
    close(root);
    if (look == MountLook::unanswered) {
        GTEST_SKIP() << "this kernel has no statmount (Linux 6.8 and later): the table alone answers";
    }
    int compared = 0;
    for (const Point& point : mountPoints()) {
        const int fd = open(point.path.c_str(), O_PATH | O_CLOEXEC);
        unsigned long id = 0;
        // A point with another mount over it leads to that one.
        if (fd == -1 || !mountIdOf(fd, id) || id != point.id) {
            if (fd != -1) {
                close(fd);
            }
            continue;
        }
        char fromKernel[64] = "";
        char fromTable[64] = "";
        EXPECT_EQ(mountedTypeFromKernel(fd, fromKernel, sizeof fromKernel), MountLook::found) << point.path;
        EXPECT_TRUE(mountedTypeFromTable(fd, fromTable, sizeof fromTable)) << point.path;
        EXPECT_STREQ(fromKernel, fromTable) << point.path;
        // Too little room is no answer either way.
        EXPECT_EQ(mountedTypeFromKernel(fd, fromKernel, 2), MountLook::absent) << point.path;
        EXPECT_FALSE(mountedTypeFromTable(fd, fromTable, 2)) << point.path;
        close(fd);
        ++compared;
    }
    EXPECT_GT(compared, 0) << "no mount point could be opened";
}

}  // namespace

namespace {

// A table of the process's own, read as mountinfo is: lines of the kernel's
// form, as many as wanted, and one longer than the table's text.
struct TableFile {
    std::string path;
    explicit TableFile(const std::string& text)
    {
        char name[] = "/tmp/mount-table-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_NE(fd, -1);
        path = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~TableFile() { unlink(path.c_str()); }
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;
};

std::string mountLine(unsigned long id, const std::string& point, const std::string& type)
{
    return std::to_string(id) + " 1 8:" + std::to_string(id % 256) + " / " + point +
           " rw,relatime shared:1 - " + type + " /dev/sd" + std::to_string(id) + " rw\n";
}

std::vector<MountEntry> readAll(const std::string& path, std::vector<std::string>& points)
{
    MountTable table{};
    table.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(table.fd, -1);
    std::vector<MountEntry> entries;
    MountEntry entry{};
    while (nextMount(table, entry)) {
        entries.push_back(entry);
        points.emplace_back(entry.point);
    }
    closeMountTable(table);
    return entries;
}

// Past the table's 16 KiB of text, every line is read whole, from the first
// to the last; a line longer than the text is passed over, and the lines
// after it are still read.
TEST(MountTable, LinesPastTheTextAndALineLongerThanItAreRead)
{
    std::string text;
    for (unsigned long id = 1; id <= 400; ++id) {
        text += mountLine(id, "/m/" + std::to_string(id), "ext4");
    }
    // Its words go on past the text, so that what is left of it, read as
    // a line of its own, would still look like one.
    std::string words;
    for (int i = 0; i < 10000; ++i) {
        words += "x ";
    }
    text += mountLine(401, "/" + words, "ext4");
    text += mountLine(402, "/last", "erofs");
    ASSERT_GT(text.size(), 2 * sizeof(MountTable{}.text));
    const TableFile file(text);
    std::vector<std::string> points;
    const std::vector<MountEntry> entries = readAll(file.path, points);
    ASSERT_EQ(entries.size(), 401U);
    EXPECT_EQ(entries.front().id, 1UL);
    EXPECT_EQ(points.front(), "/m/1");
    EXPECT_EQ(points[399], "/m/400");
    EXPECT_EQ(entries.back().id, 402UL);
    EXPECT_EQ(points.back(), "/last");
}

}  // namespace
