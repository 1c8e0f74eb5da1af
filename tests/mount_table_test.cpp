// SPDX-License-Identifier: MIT
// The mount's type asked of the kernel and found in the table: the same
// answer for every mount this process can reach.
#include "mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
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
