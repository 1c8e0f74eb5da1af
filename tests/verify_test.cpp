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

ToolResult runVerify(const ScratchDir& dir, const std::vector<std::string>& args)
{
    RunOptions options;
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

TEST(Verify, ChecksEveryImageInOrder)
{
    ScratchDir dir;
    dir.write("src.bin", patternSource(5000));
    ASSERT_EQ(dir.run({"-o", "good.img", "src.bin"}).status, 0);
    dir.write("short.img", "not an image");
    ASSERT_EQ(mkdir(dir.path("subdir").c_str(), 0755), 0);

    const ToolResult mixed = runVerify(dir, {"good.img", "missing.img", "short.img", "subdir", "good.img"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out, "good.img: OK\n"
                         "missing.img: FAILED (cannot read: No such file or directory)\n"
                         "short.img: FAILED (too short)\n"
                         "subdir: FAILED (cannot read: Is a directory)\n"
                         "good.img: OK\n");

    const ToolResult good = runVerify(dir, {"good.img", "good.img"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "good.img: OK\ngood.img: OK\n");
}

TEST(Verify, NeedsAnImage)
{
    ScratchDir dir;
    const ToolResult result = runVerify(dir, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Usage: bootblock-verify <imageFileName>...\n");
}

}  // namespace
