// SPDX-License-Identifier: MIT
// bootblock-verify, the reader's side, end to end; and the conformance
// vectors in tests/vectors, which the tool must reproduce byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "image_oracle.h"
#include "tool_run.h"

namespace {

ToolResult runVerify(const ScratchDir& dir, const std::vector<std::string>& args, RunOptions options = {})
{
    options.binary = verifyBinary();
    return dir.run(args, options);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(Vectors, TheToolReproducesEachImageAndTheVerifierAcceptsIt)
{
    for (const char* name : {"empty", "abc", "01-06", "513", "wrap"}) {
        SCOPED_TRACE(name);
        const std::string vectors = VECTORS_DIR;
        ScratchDir dir;
        dir.write("src.bin", readFile(vectors + "/" + name + ".bin"));
        ASSERT_EQ(dir.run({"-o", "out.img", "src.bin"}).status, 0);
        EXPECT_TRUE(dir.read("out.img") == readFile(vectors + "/" + name + ".img"));

        const std::string image = vectors + "/" + name + ".img";
        const ToolResult result = runVerify(dir, {image});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, image + ": OK\n");
    }
}

struct Corruption {
    const char* expected;  // what follows "bad.img: "
    std::function<void(std::string&)> change;
};

// One corruption for each check, made to a good image that the tool built
// from a real file; each passes the checks ahead of the one it targets.
TEST(Verify, NamesTheFirstCheckThatFails)
{
    const Corruption corruptions[] = {
        {"OK", [](std::string&) {}},
        {"OK", [](std::string& image) { image.back() ^= 0x55; }},  // a tail byte is not summed
        {"FAILED (too short)", [](std::string& image) { image.resize(511); }},
        {"FAILED (too short)", [](std::string& image) { image.clear(); }},
        {"FAILED (bad magic)", [](std::string& image) { image[472] ^= 0x01; }},
        {"FAILED (bad magic)",
         [](std::string& image) {
             image[475] ^= 0x01;
             image += "x";  // the size is wrong too, but magic comes first
         }},
        {"FAILED (bad tag)", [](std::string& image) { image[479] ^= 0x40; }},
        {"FAILED (bad header checksum)", [](std::string& image) { image[480] ^= 0x01; }},
        {"FAILED (bad header checksum)", [](std::string& image) { image[500] ^= 0x01; }},
        {"FAILED (bad data offset)",
         [](std::string& image) {
             putLe32(image, 488, 513);
             reseal(image);
         }},
        {"FAILED (bad data offset)",
         [](std::string& image) {
             putLe32(image, 492, 1);  // the high half of the 64-bit offset
             reseal(image);
         }},
        {"FAILED (nonzero reserved bytes)", [](std::string& image) { image[0] = 1; }},
        {"FAILED (nonzero reserved bytes)", [](std::string& image) { image[471] = 1; }},
        {"FAILED (nonzero reserved bytes)",
         [](std::string& image) {
             image[487] = 1;
             reseal(image);
         }},
        {"FAILED (nonzero reserved bytes)",
         [](std::string& image) {
             image[504] = 1;
             reseal(image);
         }},
        {"FAILED (bad image size)", [](std::string& image) { image += "x"; }},
        {"FAILED (bad image size)", [](std::string& image) { image.pop_back(); }},
        {"FAILED (bad image size)",
         [](std::string& image) {
             putLe32(image, 496, getLe32(image, 496) + 1);
             reseal(image);
         }},
        {"FAILED (bad image checksum)", [](std::string& image) { image[512] ^= 0x01; }},
        {"FAILED (bad image checksum)", [](std::string& image) { image[image.size() - 4] ^= 0x01; }},
        // Two faults at once, each pair neighbours in the order of the
        // checks: the earlier check names it.
        {"FAILED (bad magic)",
         [](std::string& image) {
             image[472] ^= 0x01;
             image[476] ^= 0x01;
         }},
        {"FAILED (bad tag)",
         [](std::string& image) {
             image[476] ^= 0x01;
             image[496] ^= 0x01;  // the header checksum is stale too
         }},
        {"FAILED (bad header checksum)",
         [](std::string& image) { putLe32(image, 488, 513); }},  // a wrong offset, not resealed
        {"FAILED (bad data offset)",
         [](std::string& image) {
             putLe32(image, 488, 513);
             image[0] = 1;
             reseal(image);
         }},
        {"FAILED (nonzero reserved bytes)",
         [](std::string& image) {
             image[100] = 1;
             image += "x";
         }},
        {"FAILED (bad image size)",
         [](std::string& image) {
             image[512] ^= 0x01;
             image += "x";
         }},
    };
    ScratchDir dir;
    dir.write("src.bin", patternSource(1003));
    ASSERT_EQ(dir.run({"-o", "good.img", "src.bin"}).status, 0);
    const std::string good = dir.read("good.img");
    for (const Corruption& corruption : corruptions) {
        std::string image = good;
        corruption.change(image);
        dir.write("bad.img", image);
        const ToolResult result = runVerify(dir, {"bad.img"});
        const std::string expected = corruption.expected;
        SCOPED_TRACE(expected);
        EXPECT_EQ(result.out, "bad.img: " + expected + "\n");
        EXPECT_EQ(result.status, expected == "OK" ? 0 : 1);
        EXPECT_EQ(result.err, "");
    }
}

// A directory of images that bootblock made, for the option cases: the
// sample firmware (43 bytes), the same read back from a 4 KiB flash
// partition, a corrupted copy, the image cut 10 bytes short and a file too
// short to be an image.
struct ImageSet {
    ScratchDir dir;
    std::string good;
    std::string bad;
    ImageSet()
    {
        dir.write("fw.bin", "Firmware image for the bootblock sample.\x01\x02\x03");
        EXPECT_EQ(dir.run({"-o", "fw.img", "fw.bin"}).status, 0);
        good = dir.read("fw.img");
        dir.write("flash.img", good + std::string(4096 - 43, '\xFF'));
        bad = good;
        bad[472] ^= 0x01;
        dir.write("bad.img", bad);
        dir.write("cut.img", good.substr(0, good.size() - 10));
        dir.write("short.img", "not an image");
    }
};

// The trailer lines of an image of the 43-byte sample, as -s shows them:
// stored values from the image, computed ones by the oracle; the file
// holding what `holds` says.
std::string shownTrailer(const std::string& image, const std::string& holds)
{
    std::string computedHeader = image;
    reseal(computedHeader);
    return "  magic: " + hex32(getLe32(image, 472)) + "\n  tag: " + hex32(getLe32(image, 476)) +
           "\n  header checksum: " + hex32(getLe32(image, 480)) + " (computed " +
           hex32(getLe32(computedHeader, 480)) + ")\n  data offset: 512\n  image size: 43 (file holds " +
           holds + ")\n  image checksum: " + hex32(getLe32(image, 500)) + " (computed " +
           hex32(wordSum(image.substr(512, 43))) + ")\n  unchecked tail: 3 bytes\n";
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string stdinImage;  // when not empty, standard input is a pipe holding this file
    bool endless = false;    // the file is followed by bytes that never end
    bool pauses = false;     // the file is followed by nothing, the pipe kept open
};

// Each option end to end, on images bootblock made and on corruptions.
TEST(Verify, OptionsStatusesAndStandardInput)
{
    ImageSet images;
    const std::string trailer = shownTrailer(images.good, "43");
    const OptionCase cases[] = {
        {"show", {"-s", "fw.img"}, "fw.img: OK\n" + trailer, 0, ""},
        {"show, long, after the name", {"fw.img", "--show"}, "fw.img: OK\n" + trailer, 0, ""},
        {"show a failed block: the fields still",
         {"-s", "bad.img"},
         "bad.img: FAILED (bad magic)\n" + shownTrailer(images.bad, "43"),
         1,
         ""},
        {"show a bad size",
         {"-s", "flash.img"},
         "flash.img: FAILED (bad image size)\n" + shownTrailer(images.good, "4096"),
         1,
         ""},
        {"show nothing more when too short", {"-s", "short.img"}, "short.img: FAILED (too short)\n", 1, ""},
        {"padded accepts a flash partition",
         {"-p", "flash.img", "fw.img"},
         "flash.img: OK\nfw.img: OK\n",
         0,
         ""},
        {"padded, shown",
         {"--padded", "--show", "flash.img"},
         "flash.img: OK\n" + shownTrailer(images.good, "4096, 4053 bytes after the image"),
         0,
         ""},
        {"padded still needs the whole image",
         {"-p", "short.img", "fw.bin"},
         "short.img: FAILED (too short)\nfw.bin: FAILED (too short)\n",
         1,
         ""},
        {"quiet", {"-q", "fw.img", "bad.img", "fw.img"}, "bad.img: FAILED (bad magic)\n", 1, ""},
        {"quiet and all good", {"--quiet", "fw.img"}, "", 0, ""},
        {"quiet and shown, all good", {"-q", "-s", "fw.img"}, "", 0, ""},
        {"quiet and shown, failed",
         {"-qs", "bad.img"},
         "bad.img: FAILED (bad magic)\n" + shownTrailer(images.bad, "43"),
         1,
         ""},
        {"padded and shown, shorter than its image",
         {"-p", "-s", "cut.img"},
         "cut.img: FAILED (bad image size)\n" +
             shownTrailer(images.good.substr(0, images.good.size() - 10), "33, 0 bytes after the image"),
         1,
         ""},
        {"standard input", {"-"}, "-: OK\n", 0, "fw.img"},
        {"standard input, padded",
         {"-sp", "-"},
         "-: OK\n" + shownTrailer(images.good, "4096, 4053 bytes after the image"),
         0,
         "flash.img"},
        {"standard input is read once", {"-", "-"}, "-: OK\n-: FAILED (too short)\n", 1, "fw.img"},
        // A stream that never ends still ends the run once the result is
        // known.
        {"endless stream, failed block", {"-"}, "-: FAILED (bad magic)\n", 1, "bad.img", true},
        {"endless stream, padded", {"-p", "-"}, "-: OK\n", 0, "fw.img", true},
        {"endless stream, strict", {"-"}, "-: FAILED (bad image size)\n", 1, "fw.img", true},
        // The result comes when the block fails, not when the stream ends.
        {"a stream that pauses after a failed block",
         {"-"},
         "-: FAILED (bad magic)\n",
         1,
         "bad.img",
         false,
         true},
        // The block and the image take 555 bytes; the capacity is checked
        // as a loader checks it, after the block and before the data.
        {"capacity, an exact fit", {"-c", "555", "fw.img"}, "fw.img: OK\n", 0, ""},
        {"capacity, in hexadecimal", {"--capacity=0x22B", "fw.img"}, "fw.img: OK\n", 0, ""},
        {"capacity, in hexadecimal after 0X", {"-c", "0X22b", "fw.img"}, "fw.img: OK\n", 0, ""},
        {"capacity, one byte short in hexadecimal",
         {"-c", "0x22A", "fw.img"},
         "fw.img: FAILED (does not fit in capacity)\n",
         1,
         ""},
        {"capacity, the largest", {"-c", "18446744073709551615", "fw.img"}, "fw.img: OK\n", 0, ""},
        {"capacity, the largest in hexadecimal",
         {"-c", "0x000FFFFFFFFFFFFFFFF", "fw.img"},
         "fw.img: OK\n",
         0,
         ""},
        {"capacity, one byte short",
         {"fw.img", "--capacity", "554"},
         "fw.img: FAILED (does not fit in capacity)\n",
         1,
         ""},
        {"capacity, shown",
         {"-s", "-c", "554", "fw.img"},
         "fw.img: FAILED (does not fit in capacity)\n" + trailer +
             "  capacity: 554 (block and image take 555)\n",
         1,
         ""},
        {"capacity, after a failed block", {"-c", "1", "bad.img"}, "bad.img: FAILED (bad magic)\n", 1, ""},
        {"capacity, padded", {"-p", "-c", "555", "flash.img"}, "flash.img: OK\n", 0, ""},
        {"capacity, an endless stream refused at its block",
         {"-c", "554", "-"},
         "-: FAILED (does not fit in capacity)\n",
         1,
         "fw.img",
         true},
        {"-- ends the options", {"--", "-q"}, "-q: FAILED (cannot read: No such file or directory)\n", 2, ""},
        {"unreadable outranks failed",
         {"bad.img", "missing.img", "fw.img"},
         "bad.img: FAILED (bad magic)\nmissing.img: FAILED (cannot read: No such file or directory)\n"
         "fw.img: OK\n",
         2,
         ""},
        {"unreadable, then failed",
         {"missing.img", "bad.img"},
         "missing.img: FAILED (cannot read: No such file or directory)\nbad.img: FAILED (bad magic)\n",
         2,
         ""},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        if (!c.stdinImage.empty()) {
            options.stdinIsPipe = true;
            options.stdinBytes = images.dir.read(c.stdinImage);
            options.stdinEndless = c.endless;
            options.stdinPauses = c.pauses;
        }
        const ToolResult result = runVerify(images.dir, c.args, options);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

TEST(Verify, UsageHelpAndVersion)
{
    ScratchDir dir;
    // With no name, the usage line names the program as it was started.
    for (const char* programName : {"", "./tools/bootblock-verify"}) {
        RunOptions options;
        options.programName = programName;
        const ToolResult none = runVerify(dir, {}, options);
        EXPECT_EQ(none.status, 2);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "Usage: " + none.argv0 + " <imageFileName>...\n");
    }

    // -help is -h -e -l -p, not --help; --padded takes no value.
    for (const char* bad : {"-x", "--bogus", "-help", "--padded=yes"}) {
        SCOPED_TRACE(bad);
        const ToolResult result = runVerify(dir, {bad, "fw.img"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // getopt_long's own line, then the hint.
        const size_t newline = result.err.find('\n');
        ASSERT_NE(newline, std::string::npos) << result.err;
        EXPECT_EQ(result.err.rfind(result.argv0 + ": ", 0), 0u) << result.err;
        EXPECT_EQ(result.err.substr(newline + 1), "Try 'bootblock-verify --help' for more information.\n");
    }

    // A capacity is a number of bytes, and nothing else; one past 2^64 is no
    // capacity, though it is 555 more than a multiple of 2^64.
    for (const char* capacity :
         {"abc", "12k", "0", "0x0", "", "0x", "-5", " 555", "555 ", "18446744073709551616",
          "0x10000000000000000", "18446744073709552171", "0x1000000000000022B"}) {
        SCOPED_TRACE(capacity);
        const ToolResult result = runVerify(dir, {"-c", capacity, "fw.img"});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "bootblock-verify: invalid capacity: '" + std::string(capacity) +
                                  "'\nTry 'bootblock-verify --help' for more information.\n");
    }

    const ToolResult help = runVerify(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, "Usage: bootblock-verify [OPTION]... <imageFileName>...\n"
                        "Check boot images the way a loader does; - names standard input.\n"
                        "\n"
                        "  -c, --capacity=BYTES\n"
                        "                 refuse an image that does not fit, with its block, in\n"
                        "                 BYTES (decimal, or hexadecimal after 0x), such as the\n"
                        "                 flash partition it is for\n"
                        "  -p, --padded   allow bytes after the image, as in a flash partition\n"
                        "                 read back whole; they are not summed\n"
                        "  -q, --quiet    print no OK lines\n"
                        "  -s, --show     print each image's trailer after its result line\n"
                        "      --help     print this help and exit\n"
                        "      --version  print the version and exit\n"
                        "\n"
                        "Exit status: 0 if every image is OK, 1 if any failed a check,\n"
                        "2 on a usage error, when an image could not be read, or when\n"
                        "its results could not be written.\n");

    const ToolResult version = runVerify(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "bootblock-verify " BOOTBLOCK_VERSION "\n");

    // Neither may be lost without a word.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        RunOptions full;
        full.stdoutPath = "/dev/full";
        const ToolResult lost = runVerify(dir, {option}, full);
        EXPECT_EQ(lost.status, 2);
        EXPECT_EQ(lost.err, "bootblock-verify: standard output: No space left on device\n");
    }
}

// The result lines are the output; a run that cannot write them fails,
// whether they are lost at the end or part-way, more lines following.
TEST(Verify, ALostResultLineIsTrouble)
{
    ImageSet images;
    const std::vector<std::string> many(500, "fw.img");
    for (const std::vector<std::string>& names : {std::vector<std::string>{"fw.img"}, many}) {
        SCOPED_TRACE(names.size());
        RunOptions options;
        options.stdoutPath = "/dev/full";
        const ToolResult result = runVerify(images.dir, names, options);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "bootblock-verify: standard output: No space left on device\n");
    }
}

// The line names the error of the first write to standard output that
// failed: not an error another call left behind (the open of a missing
// image), nor that of a later write or of the final flush.
TEST(Verify, TheLostOutputLineNamesTheFirstWriteThatFailed)
{
    SKIP_UNDER_EMULATION("the fault library is preloaded into the tool");
    ImageSet images;
    const std::string kAgain = "bootblock-verify: standard output: Resource temporarily unavailable\n";
    // 800 lines fill a pipe of one page, and then stdio's buffer of one
    // page, so that a write fails before the last image.
    std::vector<std::string> thenMissing(800, "fw.img");
    thenMissing.emplace_back("missing.img");
    RunOptions filling;
    filling.stdoutPipeCapacity = 4096;
    const ToolResult missing = runVerify(images.dir, thenMissing, filling);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, kAgain);

    // The pipe fills, then standard output becomes /dev/full before the
    // last image's first read (two reads an image), so that the final
    // flush fails with another error.
    RunOptions thenFull = filling;
    thenFull.binary = verifyBinary();
    const ToolResult full =
        runWithFaults(images.dir, "read:1599:fullstdout", std::vector<std::string>(800, "fw.img"), thenFull);
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, kAgain);
}

// Images of several 256 KiB reads, one whose data ends exactly where a read
// does (and one byte more), and files of every kind the verifier opens.
TEST(Verify, ReadsImagesOfAnySizeFromAnyFile)
{
    ScratchDir dir;
    constexpr size_t kRead = 262144;
    const std::string ragged = patternSource(3 * kRead + 1001);
    dir.write("ragged.bin", ragged);
    ASSERT_EQ(dir.run({"-o", "ragged.img", "ragged.bin"}).status, 0);
    const std::string boundary = scatteredBytes(3 * kRead - 512);
    dir.write("boundary.bin", boundary);
    ASSERT_EQ(dir.run({"-o", "boundary.img", "boundary.bin"}).status, 0);
    const std::string image = dir.read("boundary.img");
    ASSERT_EQ(image.size(), 3 * kRead);
    dir.write("onemore.img", image + "x");
    dir.write("flash.img", dir.read("ragged.img") + std::string(2 * kRead, '\xFF'));

    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"ragged.img", "boundary.img"}, "ragged.img: OK\nboundary.img: OK\n", 0},
        {{"onemore.img"}, "onemore.img: FAILED (bad image size)\n", 1},
        {{"-p", "onemore.img", "flash.img"}, "onemore.img: OK\nflash.img: OK\n", 0},
        {{"flash.img"}, "flash.img: FAILED (bad image size)\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult result = runVerify(dir, c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
    }

    // Each image is closed once checked: many under a low limit.
    RunOptions few;
    few.descriptorLimit = 8;
    const std::vector<std::string> many(40, "boundary.img");
    std::string allGood;
    for (const std::string& name : many) {
        allGood += name + ": OK\n";
    }
    const ToolResult limited = runVerify(dir, many, few);
    EXPECT_EQ(limited.out, allGood);
    EXPECT_EQ(limited.status, 0);

    // A named pipe, as an image is read from a board.
    ASSERT_EQ(mkfifo(dir.path("fifo.img").c_str(), 0644), 0);
    FifoPeer board(FifoPeer::feeds, dir.path("fifo.img"), image);
    const ToolResult piped = runVerify(dir, {"fifo.img"});
    EXPECT_EQ(piped.out, "fifo.img: OK\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(board.finish());
}

// Images are opened read-only: on a read-only mount they verify.
TEST(Verify, ChecksImagesOnAReadOnlyMount)
{
    ScratchDir dir;
    Mount mount(dir.path("ro"));
    if (!mount.mounted()) {
        GTEST_SKIP() << mount.refusal();
    }
    dir.write("ro/src.bin", patternSource(5000));
    ASSERT_EQ(dir.run({"-o", "ro/good.img", "ro/src.bin"}).status, 0);
    if (!mount.makeReadOnly()) {
        GTEST_SKIP() << mount.refusal();
    }
    const ToolResult result = runVerify(dir, {"ro/good.img"});
    EXPECT_EQ(result.out, "ro/good.img: OK\n");
    EXPECT_EQ(result.status, 0);
}

TEST(Verify, ChecksEveryImageInOrder)
{
    ScratchDir dir;
    dir.write("src.bin", patternSource(5000));
    ASSERT_EQ(dir.run({"-o", "good.img", "src.bin"}).status, 0);
    dir.write("short.img", "not an image");
    ASSERT_EQ(mkdir(dir.path("subdir").c_str(), 0755), 0);

    const ToolResult mixed = runVerify(dir, {"good.img", "missing.img", "short.img", "subdir", "good.img"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(mixed.out, "good.img: OK\n"
                         "missing.img: FAILED (cannot read: No such file or directory)\n"
                         "short.img: FAILED (too short)\n"
                         "subdir: FAILED (cannot read: Is a directory)\n"
                         "good.img: OK\n");

    const ToolResult good = runVerify(dir, {"good.img", "good.img"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "good.img: OK\ngood.img: OK\n");
}

}  // namespace
