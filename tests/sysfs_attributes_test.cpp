// SPDX-License-Identifier: MIT
// Device numbers as sysfs writes them, "MAJOR:MINOR" in decimal: the disks
// of every kind a card or a drive comes as, and what is not a number.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "sysfs_attributes.h"

namespace {

TEST(SysfsAttributes, DeviceNumbersAreDecimal)
{
    const struct {
        const char* text;
        unsigned int major;
        unsigned int minor;
    } good[] = {
        {"7:0", 7, 0},        // a loop device
        {"7:10", 7, 10},      // loop10, which any other base misreads
        {"259:0", 259, 0},    // an NVMe namespace, or a loop device's partition
        {"254:16", 254, 16},  // a virtio disk
        {"179:1", 179, 1},    // an SD card's first partition
        {"8:17", 8, 17},      // a SCSI disk's partition
        {"4095:1048575", 4095, 1048575},
        {"8:010", 8, 10},  // decimal still, never octal
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        dev_t device = 0;
        ASSERT_TRUE(parseDevice(c.text, device));
        EXPECT_EQ(major(device), c.major);
        EXPECT_EQ(minor(device), c.minor);
    }
    for (const char* bad : {"", ":1", "7:", "7:x", "x:1", "7:1 ", " 7:1", "-1:2", "7:-2", "7:1:2", "7",
                            "4294967296:0", "7:4294967296", "18446744073709551616:0", "0x7:0", "7:0x1"}) {
        SCOPED_TRACE(bad);
        dev_t device = makedev(1, 2);
        EXPECT_FALSE(parseDevice(bad, device));
    }
}

}  // namespace
