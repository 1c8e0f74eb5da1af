// SPDX-License-Identifier: MIT
// The command line, end to end on the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

// Runs the tool with bad and good command lines and checks its exit status, both output streams
// and the files left behind. Each case gets a ScratchDir of its own, so no case sees another's
// files. The two messages here are compared whole, while for errors found by the option parser
// only the start of its line and the usage line after it are fixed.
const std::string kMissingSource = "Expected source file name after options ...\n";
const std::string kMissingDestination = "Expected destination file name with '-o' option ...\n";

struct RejectCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // empty: the option parser's own line, then the usage line
    std::string programName = "";
};

// A bad invocation is reported on standard error and touches no file.
TEST(CommandLine, RejectsBadInvocations)
{
    // With both names missing, the source is the one reported, as the first case shows.
    const RejectCase cases[] = {
        {"no arguments", {}, kMissingSource},
        {"-o alone", {"-o", "out.img"}, kMissingSource},
        {"source alone", {"src.bin"}, kMissingDestination},
        {"options ended, no source", {"-o", "out.img", "--"}, kMissingSource},
        {"unknown option", {"-x", "-o", "out.img", "src.bin"}, ""},
        {"unknown option after -o", {"-o", "out.img", "src.bin", "-v"}, ""},
        {"-o without a value", {"src.bin", "-o"}, ""},
        // The usage line names the program as it was started.
        {"started by a path", {"-x", "src.bin"}, "", "../bin/bootblock"},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The source exists in every case, so a refusal comes from the command line and not from a
        // missing file.
        dir.write("src.bin", "abc");
        RunOptions options;
        options.programName = c.programName;
        const ToolResult result = dir.run(c.args, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (c.err.empty()) {
            // Splits off the parser's line, whose wording belongs to the C library: it need only
            // begin with the program's name. Everything after the first newline must be the usage
            // line.
            const size_t firstNewline = result.err.find('\n');
            ASSERT_NE(firstNewline, std::string::npos) << result.err;
            EXPECT_EQ(result.err.rfind(result.argv0 + ": ", 0), 0u) << result.err;
            EXPECT_EQ(result.err.substr(firstNewline + 1), usageLine(result.argv0));
        } else {
            EXPECT_EQ(result.err, c.err);
        }
        // No output file may have been created, not even when -o named one.
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"src.bin"});
    }
}

struct AcceptCase {
    const char* name;
    std::vector<std::string> args;
    std::string dst;  // the output the run must name and write
    std::string src;
};

TEST(CommandLine, AcceptsTheForms)
{
    // Where a case names a file that must play no part, a.img or extra.bin, the listing check
    // below proves it was not created. extra.bin does not exist, yet the run must succeed.
    const AcceptCase cases[] = {
        {"plain", {"-o", "out.img", "src.bin"}, "out.img", "src.bin"},
        {"value attached", {"-oout.img", "src.bin"}, "out.img", "src.bin"},
        {"option after the source", {"src.bin", "-o", "out.img"}, "out.img", "src.bin"},
        {"later -o wins", {"-o", "a.img", "-o", "b.img", "src.bin"}, "b.img", "src.bin"},
        {"extra arguments ignored", {"-o", "out.img", "src.bin", "extra.bin"}, "out.img", "src.bin"},
        {"-- ends the options", {"-o", "out.img", "--", "-src.bin"}, "out.img", "-src.bin"},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write(c.src, "abc");
        const ToolResult result = dir.run(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The image is 3 bytes long with checksum 0, so the header checksum is the empty image's
        // 0x8595A785 plus 3.
        EXPECT_EQ(result.out, fullReport(c.src, c.dst, 3, 0, 0x8595A788));
        std::vector<std::string> expectedFiles{c.src, c.dst};
        // The vectors are compared in order, and the source does not always sort after the output:
        // "-src.bin" comes before "out.img", but "src.bin" after it.
        std::sort(expectedFiles.begin(), expectedFiles.end());
        EXPECT_EQ(dir.listing(), expectedFiles);
        EXPECT_EQ(dir.read(c.dst), kAbcImage);
    }
}

}  // namespace
