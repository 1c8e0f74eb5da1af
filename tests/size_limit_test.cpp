// SPDX-License-Identifier: MIT
// The largest source accepted, built for real from a sparse file. It reads
// 2 GiB twice, so it carries a label of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

TEST(SizeLimit, TheLargestSourceIsBuilt)
{
    ScratchDir dir;
    dir.write("big.bin", "");
    ASSERT_EQ(truncate(dir.path("big.bin").c_str(), kLargestSource), 0);
    const ToolResult result = dir.run({"-o", "/dev/null", "big.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, fullReport("big.bin", "/dev/null", kLargestSource, 0,
                                     headerSum(static_cast<size_t>(kLargestSource), 0)));
}

}  // namespace
