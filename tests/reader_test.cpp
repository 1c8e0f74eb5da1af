// SPDX-License-Identifier: MIT
// The loaders' reader: its checks in order, its streaming sum, its length
// rules; and against the writer, every image the writer makes passes it.
#include "bootblock_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "boot_block.h"
#include "image_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The image the writer's own pieces make of source, as the tool writes it.
Bytes writerImage(const Bytes& source)
{
    // Chunk sums can simply be added, wrapping at 32 bits, as long as each chunk but the last is a
    // whole number of words; otherwise the bytes at a chunk's end would drop out of the sum. An
    // empty source skips the loop and keeps a sum of 0.
    uint32_t imageChecksum = 0;
    for (size_t at = 0; at < source.size(); at += kChunkSize) {
        const size_t length = std::min(source.size() - at, static_cast<size_t>(kChunkSize));
        imageChecksum += sumImageWords(source.data() + at, static_cast<int32_t>(length));
    }
    // The writer works on one shared block, so it is reset before each seal to keep an earlier
    // image's contents out of this one.
    resetBootBlock();
    sealBootBlock(static_cast<int32_t>(source.size()), imageChecksum);
    // A copy, because the next resetBootBlock would otherwise change an image already handed out.
    Bytes image(bootBlockBytes(), bootBlockBytes() + kBootBlockSize);
    image.insert(image.end(), source.begin(), source.end());
    return image;
}

// The generator is taken by reference, so successive calls give different bytes, while a fixed
// seed in the test makes every run see the same ones.
Bytes randomBytes(std::mt19937& random, size_t length)
{
    Bytes bytes(length);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST(Reader, AgreesWithTheWritersConstants)
{
    // The casts only bring the writer's signed constants to the reader's unsigned type. The last
    // check ties the data offset to the block size: the image starts right after the block.
    EXPECT_EQ(BOOTBLOCK_BLOCK_SIZE, static_cast<unsigned>(kBootBlockSize));
    EXPECT_EQ(BOOTBLOCK_TRAILER_OFFSET, static_cast<unsigned>(kTrailerOffset));
    EXPECT_EQ(BOOTBLOCK_MAGIC, kBootMagic);
    EXPECT_EQ(BOOTBLOCK_TAG, kBootTag);
    EXPECT_EQ(BOOTBLOCK_DATA_OFFSET, static_cast<unsigned>(kBootBlockSize));
}

// Every field gets a value whose bytes are all distinct, so that a field
// stored or decoded at a wrong offset, width or byte order shows.
TEST(Reader, DecodesEachFieldTheWriterStores)
{
    // Stored little-endian, 0x03020100 becomes the bytes 00 01 02 03, the tag 04 to 07, and so on
    // to 0x27, so trailer byte i must hold the value i. The 64-bit fields are the data offset and
    // reserved2.
    const BootTrailer stored{0x03020100,         0x07060504, 0x0B0A0908, 0x0F0E0D0C,
                             0x1716151413121110, 0x1B1A1918, 0x1F1E1D1C, 0x2726252423222120};
    // 0xEE is not among the values 0x00 to 0x27 that the trailer stores, so a write ahead of the
    // trailer cannot go unnoticed.
    Bytes block(kBootBlockSize, 0xEE);
    storeBootTrailer(block.data(), stored);
    for (int32_t i = 0; i < kTrailerOffset; ++i) {
        ASSERT_EQ(block[static_cast<size_t>(i)], 0xEE) << "byte " << i << " outside the trailer";
    }
    for (int32_t i = 0; i < 4 * kTrailerWords; ++i) {
        ASSERT_EQ(block[static_cast<size_t>(kTrailerOffset + i)], i) << "trailer byte " << i;
    }

    bootblock_trailer decoded{};
    // The magic is wrong here on purpose: the fields must be decoded even when the check fails at
    // its first step.
    EXPECT_EQ(bootblock_check_block(block.data(), &decoded), BOOTBLOCK_BAD_MAGIC);
    EXPECT_EQ(decoded.magic, stored.magic);
    EXPECT_EQ(decoded.tag, stored.tag);
    EXPECT_EQ(decoded.header_checksum, stored.headerChecksum);
    EXPECT_EQ(decoded.reserved1, stored.reserved1);
    EXPECT_EQ(decoded.data_offset, stored.dataOffset);
    EXPECT_EQ(decoded.image_size, stored.imageSize);
    EXPECT_EQ(decoded.image_checksum, stored.imageChecksum);
    EXPECT_EQ(decoded.reserved2, stored.reserved2);
    // This value is computed from the block's bytes, not copied from the stored field, which holds
    // the arbitrary 0x0B0A0908.
    EXPECT_EQ(decoded.computed_header_checksum, computeHeaderChecksum(block.data()));
}

// One byte to overwrite in a sealed block, and the result the check must then give.
struct BlockChange {
    const char* name;
    size_t offset;
    uint8_t value;
    bool reseal;  // make the header checksum right again after the change
    bootblock_result result;
};

// Each change is to a block the writer sealed, and passes the checks ahead
// of the one it targets.
TEST(Reader, BlockCheckNamesTheFirstFault)
{
    // The rows show the order of the checks: magic, tag, header checksum, data offset, reserved
    // bytes. A changed trailer field needs a reseal to get past the checksum, but bytes 0 to 471
    // do not, since the checksum leaves them out. The right data offset is 512, or 0x0200: 0x03 at
    // byte 489 makes it 768, and 0x01 at byte 492 adds 2^32, which a reader of the low half alone
    // would miss.
    const BlockChange changes[] = {
        {"none", 0, 0, false, BOOTBLOCK_OK},
        {"magic", 472, 0x55, false, BOOTBLOCK_BAD_MAGIC},
        {"tag", 479, 0x00, false, BOOTBLOCK_BAD_TAG},
        {"header checksum", 482, 0x00, false, BOOTBLOCK_BAD_HEADER_CHECKSUM},
        {"reserved1 unsealed", 485, 0x01, false, BOOTBLOCK_BAD_HEADER_CHECKSUM},
        {"image size unsealed", 497, 0x01, false, BOOTBLOCK_BAD_HEADER_CHECKSUM},
        {"data offset", 489, 0x03, true, BOOTBLOCK_BAD_DATA_OFFSET},
        {"data offset high half", 492, 0x01, true, BOOTBLOCK_BAD_DATA_OFFSET},
        {"first byte", 0, 0x01, false, BOOTBLOCK_NONZERO_RESERVED},
        {"last lead byte", 471, 0x80, false, BOOTBLOCK_NONZERO_RESERVED},
        {"reserved1", 487, 0x01, true, BOOTBLOCK_NONZERO_RESERVED},
        {"reserved2", 504, 0x01, true, BOOTBLOCK_NONZERO_RESERVED},
        {"reserved2 last byte", 511, 0x01, true, BOOTBLOCK_NONZERO_RESERVED},
    };
    for (const BlockChange& change : changes) {
        SCOPED_TRACE(change.name);
        resetBootBlock();
        // Size 6 and this sum describe the bytes 01 to 06, but no data is needed, because the
        // block check looks at the block alone.
        const uint32_t sealed = sealBootBlock(6, 0x04030201);
        Bytes block(bootBlockBytes(), bootBlockBytes() + kBootBlockSize);
        // The row "none" writes 0 over a byte that is already 0, so it leaves the block as sealed.
        block[change.offset] = change.value;
        if (change.reseal) {
            // Bytes 480 to 483 hold the header checksum. Its computation must not depend on what
            // they held before, or the value just stored would no longer match.
            storeLe32(block.data() + 480, computeHeaderChecksum(block.data()));
        }
        bootblock_trailer trailer{};
        EXPECT_EQ(bootblock_check_block(block.data(), &trailer), change.result);
        // Both rows at offset 0 leave the trailer alone, so the stored and the computed checksum
        // must still be the sealed one, even with a nonzero first byte.
        if (change.offset == 0) {
            EXPECT_EQ(trailer.header_checksum, sealed);
            EXPECT_EQ(trailer.computed_header_checksum, sealed);
        }
    }
}

// The cuts are offsets from the start of bytes, in ascending order and no greater than its size;
// otherwise cut - from would wrap. Equal cuts, or a cut at either end, give an empty piece, which
// must change nothing.
uint32_t streamedSum(const Bytes& bytes, uint32_t imageSize, const std::vector<size_t>& cuts,
                     uint64_t* count = nullptr)
{
    bootblock_sum sum{};
    bootblock_sum_start(&sum, imageSize);
    size_t from = 0;
    for (size_t cut : cuts) {
        bootblock_sum_add(&sum, bytes.data() + from, cut - from);
        from = cut;
    }
    bootblock_sum_add(&sum, bytes.data() + from, bytes.size() - from);
    if (count != nullptr) {
        *count = sum.bytes;
    }
    return sum.checksum;
}

// However the data is cut, the sum is that of the image's whole words,
// and bytes beyond the image size are counted but never summed.
TEST(Reader, StreamedSumIgnoresWhereThePiecesSplit)
{
    std::mt19937 random(1);
    // Lengths below 4 have no whole word and sum to 0; the others end on a word or partway through
    // one.
    for (size_t length : {0u, 1u, 3u, 4u, 7u, 8u, 13u, 37u}) {
        const Bytes bytes = randomBytes(random, length);
        const uint32_t whole = sumImageWords(bytes.data(), static_cast<int32_t>(length));
        for (size_t first = 0; first <= length; ++first) {
            // Starting second at first includes the empty middle piece. Two cuts can also split
            // one word over three pieces, so the partial word has to survive from call to call.
            for (size_t second = first; second <= length; ++second) {
                uint64_t count = 0;
                ASSERT_EQ(streamedSum(bytes, static_cast<uint32_t>(length), {first, second}, &count), whole)
                    << "length " << length << " cut at " << first << " and " << second;
                ASSERT_EQ(count, length);
            }
        }
        // With 13 bytes, the last one begins a word that three padding bytes would complete. The
        // sum must stop at the image size and leave that word out. The padding is nonzero so that
        // summing it would show.
        Bytes padded = bytes;
        padded.insert(padded.end(), 11, 0xA5);
        for (size_t cut = 0; cut <= padded.size(); ++cut) {
            ASSERT_EQ(streamedSum(padded, static_cast<uint32_t>(length), {cut}), whole)
                << "padded, length " << length << " cut at " << cut;
        }
    }
}

// A length of data to offer the reader, with the result and the count of bytes past the image that
// it must report; that count is 0 when data is missing.
struct LengthCase {
    const char* name;
    size_t dataLength;  // bytes after the block, against an image of 6
    bootblock_length_rule rule;
    bootblock_result result;
    uint64_t trailing;
};

TEST(Reader, FinalCheckAppliesTheLengthRule)
{
    const Bytes source{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // With one byte short, only an unsummed tail byte is lost and the sum still matches, so the
    // length check alone can catch it. With no data the sum is wrong too, yet the size is the
    // fault to report: it is checked before the image checksum.
    const LengthCase cases[] = {
        {"exact, strict", 6, BOOTBLOCK_STRICT, BOOTBLOCK_OK, 0},
        {"exact, padded", 6, BOOTBLOCK_PADDED, BOOTBLOCK_OK, 0},
        {"one more, strict", 7, BOOTBLOCK_STRICT, BOOTBLOCK_BAD_IMAGE_SIZE, 1},
        {"a flash page more, padded", 6 + 4096, BOOTBLOCK_PADDED, BOOTBLOCK_OK, 4096},
        {"one short, strict", 5, BOOTBLOCK_STRICT, BOOTBLOCK_BAD_IMAGE_SIZE, 0},
        {"one short, padded", 5, BOOTBLOCK_PADDED, BOOTBLOCK_BAD_IMAGE_SIZE, 0},
        {"no data, padded", 0, BOOTBLOCK_PADDED, BOOTBLOCK_BAD_IMAGE_SIZE, 0},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = writerImage(source);
        image.resize(kBootBlockSize + c.dataLength, 0xFF);  // erased flash reads as 0xFF
        // 99 is none of the expected counts, so an output left unwritten shows even where 0 is
        // expected.
        uint64_t trailing = 99;
        bootblock_trailer trailer{};
        bootblock_sum sum{};
        EXPECT_EQ(bootblock_check_image(image.data(), image.size(), c.rule, &trailer, &sum, &trailing),
                  c.result);
        EXPECT_EQ(trailing, c.trailing);
        // The count takes in the bytes past the image as well: 4,102 for the padded flash page.
        EXPECT_EQ(sum.bytes, c.dataLength);
    }

    Bytes wrongSum = writerImage(source);
    wrongSum[kBootBlockSize] ^= 0x01;
    EXPECT_EQ(
        bootblock_check_image(wrongSum.data(), wrongSum.size(), BOOTBLOCK_PADDED, nullptr, nullptr, nullptr),
        BOOTBLOCK_BAD_IMAGE_CHECKSUM);
    wrongSum.back() ^= 0x01;  // a tail byte is not summed; the first one still is
    EXPECT_EQ(
        bootblock_check_image(wrongSum.data(), wrongSum.size(), BOOTBLOCK_STRICT, nullptr, nullptr, nullptr),
        BOOTBLOCK_BAD_IMAGE_CHECKSUM);
    // One byte less than a block.
    const Bytes shortImage(511, 0);
    EXPECT_EQ(bootblock_check_image(shortImage.data(), shortImage.size(), BOOTBLOCK_STRICT, nullptr, nullptr,
                                    nullptr),
              BOOTBLOCK_TOO_SHORT);
}

// change edits a copy of a good image. It is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct OneCallCase {
    const char* name;
    void (*change)(Bytes& image);
    bootblock_length_rule rule;
    bootblock_result result;
    uint64_t trailing;
};

// Needed after a change to a trailer field that the checksum covers, when the fault wanted lies
// behind the header checksum check.
void reseal(Bytes& image)
{
    storeLe32(image.data() + 480, computeHeaderChecksum(image.data()));
}

// The one-call check on an image in memory: a failed block is that fault
// and never OK, and every output holds what the header says for every
// result, garbage before or not.
TEST(Reader, OneCallCheckGivesEachResultAndItsOutputs)
{
    // Two rows carry a second fault in the length: the block's fault must win, while trailing is
    // still reported, as the 1 beside the bad magic shows.
    const OneCallCase cases[] = {
        {"good", [](Bytes&) {}, BOOTBLOCK_STRICT, BOOTBLOCK_OK, 0},
        {"a page more, padded", [](Bytes& image) { image.resize(image.size() + 4096, 0xFF); },
         BOOTBLOCK_PADDED, BOOTBLOCK_OK, 4096},
        {"bad magic and a byte more",
         [](Bytes& image) {
             image[472] ^= 0x01;
             image.push_back(0);
         },
         BOOTBLOCK_STRICT, BOOTBLOCK_BAD_MAGIC, 1},
        {"bad tag", [](Bytes& image) { image[477] ^= 0x01; }, BOOTBLOCK_STRICT, BOOTBLOCK_BAD_TAG, 0},
        {"bad header checksum", [](Bytes& image) { image[481] ^= 0x01; }, BOOTBLOCK_PADDED,
         BOOTBLOCK_BAD_HEADER_CHECKSUM, 0},
        {"bad data offset",
         [](Bytes& image) {
             // Turns the data offset from 0x0200 into 0x0400, or 1,024.
             image[489] = 0x04;
             reseal(image);
         },
         BOOTBLOCK_STRICT, BOOTBLOCK_BAD_DATA_OFFSET, 0},
        {"nonzero reserved, a byte short",
         [](Bytes& image) {
             // Byte 100 lies ahead of the trailer, outside the header checksum, so no reseal is
             // needed.
             image[100] = 1;
             image.pop_back();
         },
         BOOTBLOCK_STRICT, BOOTBLOCK_NONZERO_RESERVED, 0},
        {"a byte more, strict", [](Bytes& image) { image.push_back(0); }, BOOTBLOCK_STRICT,
         BOOTBLOCK_BAD_IMAGE_SIZE, 1},
        {"bad image checksum", [](Bytes& image) { image[kBootBlockSize + 1] ^= 0x10; }, BOOTBLOCK_STRICT,
         BOOTBLOCK_BAD_IMAGE_CHECKSUM, 0},
        {"too short", [](Bytes& image) { image.resize(511); }, BOOTBLOCK_PADDED, BOOTBLOCK_TOO_SHORT, 0},
    };
    std::mt19937 random(15);
    // 1,003 bytes are 250 words and 3 bytes more, so the partial word is in play in the rows that
    // have a whole block.
    const Bytes good = writerImage(randomBytes(random, 1003));
    for (const OneCallCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        c.change(image);
        bootblock_trailer trailer;
        bootblock_sum sum;
        uint64_t trailing = 0;
        std::memset(&trailer, 0xA5, sizeof trailer);
        std::memset(&sum, 0xA5, sizeof sum);
        std::memset(&trailing, 0xA5, sizeof trailing);
        ASSERT_EQ(bootblock_check_image(image.data(), image.size(), c.rule, &trailer, &sum, &trailing),
                  c.result);
        EXPECT_EQ(trailing, c.trailing);

        // These stay zero for an image that is too short, so there the reader must have cleared
        // its outputs.
        bootblock_trailer expected{};
        uint32_t imageSize = 0;
        uint32_t checksum = 0;
        uint64_t data = 0;
        if (c.result != BOOTBLOCK_TOO_SHORT) {
            // Only the decoded fields are wanted here; the result was already compared above.
            bootblock_check_block(image.data(), &expected);
            // Size and sum are worked out again from the raw bytes with the writer's loadLe32, so
            // that the reader's streaming is not measured against itself.
            imageSize = loadLe32(image.data() + 496);
            data = image.size() - kBootBlockSize;
            // Whole words inside both the image and the data: for 1,003 bytes the last one starts
            // at 996, and the next would end at 1,004.
            for (size_t at = 0; at + 4 <= std::min<uint64_t>(imageSize, data); at += 4) {
                checksum += loadLe32(image.data() + kBootBlockSize + at);
            }
        }
        EXPECT_EQ(trailer.magic, expected.magic);
        EXPECT_EQ(trailer.tag, expected.tag);
        EXPECT_EQ(trailer.header_checksum, expected.header_checksum);
        EXPECT_EQ(trailer.reserved1, expected.reserved1);
        EXPECT_EQ(trailer.data_offset, expected.data_offset);
        EXPECT_EQ(trailer.image_size, expected.image_size);
        EXPECT_EQ(trailer.image_checksum, expected.image_checksum);
        EXPECT_EQ(trailer.reserved2, expected.reserved2);
        EXPECT_EQ(trailer.computed_header_checksum, expected.computed_header_checksum);
        EXPECT_EQ(sum.checksum, checksum);
        EXPECT_EQ(sum.image_size, imageSize);
        EXPECT_EQ(sum.bytes, data);
        EXPECT_EQ(sum.partial_bytes, std::min<uint64_t>(imageSize, data) % 4);
    }
}

// A block that passes its own checks may still claim more than the flash
// holds; a loader bounds its reads by the partition first.
TEST(Reader, CapacityBoundsTheImageSize)
{
    // The block's 512 bytes count against the capacity: 1,000 needs 1,512. In 32 bits 0xFFFFFFF0 +
    // 512 would wrap to 496 and seem to fit in 1 MiB, and capacities below 512 would wrap if the
    // block were subtracted unchecked.
    const struct {
        uint32_t imageSize;
        uint64_t capacity;
        bootblock_result result;
    } cases[] = {
        {0, 512, BOOTBLOCK_OK},
        {0, 511, BOOTBLOCK_BAD_IMAGE_SIZE},
        {0, 0, BOOTBLOCK_BAD_IMAGE_SIZE},
        {1000, 1512, BOOTBLOCK_OK},
        {1000, 1511, BOOTBLOCK_BAD_IMAGE_SIZE},
        {0xFFFFFFF0u, 1u << 20, BOOTBLOCK_BAD_IMAGE_SIZE},
        {0xFFFFFFFFu, 0xFFFFFFFFull + 512, BOOTBLOCK_OK},
        {0xFFFFFFFFu, UINT64_MAX, BOOTBLOCK_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.imageSize << " in " << c.capacity);
        bootblock_trailer trailer{};
        // Nothing else in the trailer is set, so the result must come from the image size and the
        // capacity alone.
        trailer.image_size = c.imageSize;
        EXPECT_EQ(bootblock_check_fits(&trailer, c.capacity), c.result);
    }
}

// The texts are the reasons bootblock-verify prints.
TEST(Reader, EveryResultHasItsText)
{
    const std::pair<bootblock_result, const char*> texts[] = {
        {BOOTBLOCK_OK, "OK"},
        {BOOTBLOCK_TOO_SHORT, "too short"},
        {BOOTBLOCK_BAD_MAGIC, "bad magic"},
        {BOOTBLOCK_BAD_TAG, "bad tag"},
        {BOOTBLOCK_BAD_HEADER_CHECKSUM, "bad header checksum"},
        {BOOTBLOCK_BAD_DATA_OFFSET, "bad data offset"},
        {BOOTBLOCK_NONZERO_RESERVED, "nonzero reserved bytes"},
        {BOOTBLOCK_BAD_IMAGE_SIZE, "bad image size"},
        {BOOTBLOCK_BAD_IMAGE_CHECKSUM, "bad image checksum"},
    };
    for (const auto& [result, text] : texts) {
        EXPECT_STREQ(bootblock_result_text(result), text);
    }
}

// Every image the writer makes passes the reader, streamed in random
// pieces or checked in one call, and the reader's sum is the writer's.
TEST(Reader, PassesEveryImageTheWriterMakes)
{
    std::mt19937 random(2026);
    // The lengths sit on and around the word and block boundaries, and go on past 16 bits.
    for (size_t length : {0u, 1u, 3u, 4u, 5u, 511u, 512u, 513u, 1023u, 1027u, 4096u, 65537u, 200003u}) {
        SCOPED_TRACE(length);
        const Bytes image = writerImage(randomBytes(random, length));
        ASSERT_EQ(
            bootblock_check_image(image.data(), image.size(), BOOTBLOCK_STRICT, nullptr, nullptr, nullptr),
            BOOTBLOCK_OK);

        for (int trial = 0; trial < 20; ++trial) {
            bootblock_trailer trailer{};
            // The block check comes first because it fills in the image size that the sum is
            // started with.
            ASSERT_EQ(bootblock_check_block(image.data(), &trailer), BOOTBLOCK_OK);
            bootblock_sum sum{};
            bootblock_sum_start(&sum, trailer.image_size);
            size_t at = kBootBlockSize;
            while (at < image.size()) {
                // At least 1 byte, so that the loop always advances, and at most 1,500, cut down
                // to what is left. An image of length 0 skips the loop and must pass with nothing
                // added.
                const size_t piece = std::min<size_t>(image.size() - at, 1 + random() % 1500);
                bootblock_sum_add(&sum, image.data() + at, piece);
                at += piece;
            }
            ASSERT_EQ(bootblock_sum_check(&sum, &trailer, BOOTBLOCK_STRICT, nullptr), BOOTBLOCK_OK);
            // Bytes 500 to 503 hold the image checksum as the writer stored it.
            ASSERT_EQ(sum.checksum, loadLe32(image.data() + 500));
        }
    }
}

}  // namespace
