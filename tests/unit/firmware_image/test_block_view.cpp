/*
 * Checks how a loaded firmware image is seen as the blocks of a connected board. A test fills the
 * global image through the HEX reader, or sets data and presence flags by hand, and where the
 * board matters it attaches one by number before asking for blocks. It then reads byte ranges,
 * probes them for data, or walks the blocks that hold data. A walk keeps its place in the
 * fixture's cursor, which starts at -1 and is -1 again once the walk has ended, so walks can
 * follow each other without a reset.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bootloader/bootloader_device.h"
#include "firmware/board_models.h"
#include "hex_text.h"
#include "platform/settings_store.h"
#include "tests/support/attached_board.h"

namespace {

// Joins the temp file and log capture of HexFileTest to the attached board. GoogleTest calls only
// the final SetUp and TearDown overrides, so both halves have to be started and ended by hand
// here.
struct BlockView : HexFileTest, AttachedBoard {
    void SetUp() override
    {
        HexFileTest::SetUp();
        attach_set_up();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the board goes first, while the log sink and file of HexFileTest
        // are still in place.
        attach_tear_down();
        HexFileTest::TearDown();
    }
    // The connected board's view, as the Loader's operation takes it.
    BoardGeometry geometry() { return {current_code_size(attached), current_block_size(attached)}; }
    int next() { return image_next_block(&firmware_image, geometry(), &cursor); }
    // Takes no cursor, so counting does not disturb a pass under way.
    int count() { return image_count_blocks(&firmware_image, geometry()); }
    // Collects results up to and including the first negative one, which is why the expected lists
    // end in -1. The guard turns a walk that never ends into a wrong list of 2000 entries instead
    // of a hang.
    std::vector<int> pass()
    {
        std::vector<int> blocks;
        for (int guard = 0; guard < 2000; ++guard) {
            int block = next();
            blocks.push_back(block);
            if (block < 0) break;
        }
        return blocks;
    }

    int cursor = -1;
};

TEST_F(BlockView, ReadBlockGivesImageBytesInsideAndErasedBytesOutside)
{
    // The two records land at 0x3FC00 and 0x3FFF0, the first and last 16 bytes of the image's last
    // 1024. The second starts at offset 1008 of the block, so byte 1023 is 0x80 + 15 = 0x8F.
    ASSERT_EQ(read_text(linear_base(3) + data_record(0xFC00, 16, 0x10) + data_record(0xFFF0, 16, 0x80)), 32);
    std::vector<uint8_t> block(1024, 0x00);
    image_read_block(0x3FC00, 1024, block.data());
    EXPECT_EQ(block[0], 0x10);
    EXPECT_EQ(block[15], 0x1F);
    EXPECT_EQ(block[16], 0xFF);
    EXPECT_EQ(block[1023], 0x8F);

    // Each range touches an address outside 0 to 0x3FFFF: 0x3FC01 + 1024 ends one byte too far.
    // The whole destination must then be 0xFF, even for the part inside: 0x3FFFF holds 0x8F, yet
    // its row expects two erased bytes. The INT32_MAX row has an end that does not fit in 32 bits.
    const struct {
        int32_t address;
        int32_t length;
    } outside[] = {{0x3FC01, 1024}, {-1, 4}, {INT32_MIN, 4}, {0x3FFFF, 2}, {INT32_MAX, 4}};
    for (const auto& row : outside) {
        SCOPED_TRACE(row.address);
        std::vector<uint8_t> bytes(static_cast<size_t>(row.length), 0x00);
        image_read_block(row.address, row.length, bytes.data());
        EXPECT_EQ(bytes, std::vector<uint8_t>(static_cast<size_t>(row.length), 0xFF));
    }
}

TEST_F(BlockView, ReadBlockWithoutLengthLeavesTheDestination)
{
    ASSERT_EQ(read_text(data_record(0, 4)), 4);
    // The image holds 0, 1, 2, 3 here, so a stray copy would change the values 1 and 4 checked
    // below.
    for (int32_t length : {0, -1, INT32_MIN}) {
        uint8_t bytes[4] = {1, 2, 3, 4};
        image_read_block(0, length, bytes);
        EXPECT_EQ(bytes[0], 1) << length;
        EXPECT_EQ(bytes[3], 4) << length;
    }
}

TEST_F(BlockView, ReadBlockHonoursThePresenceFlags)
{
    // Reading an empty text clears the image, so the bytes set by hand start from a known state.
    ASSERT_EQ(read_text(""), 0);
    firmware_image.data[5] = 0x42;  // a byte no record marked
    firmware_image.data[6] = 0x43;
    firmware_image.present[6] = 1;
    uint8_t bytes[2] = {0, 0};
    image_read_block(5, 2, bytes);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x43);
}

// Blocks whose flags are set and clear in whole runs of eight, in parts of
// them, and from starts and lengths that are no multiple of eight: each byte
// is the data where its flag is set and 0xFF elsewhere, also where data lies
// under a clear flag.
TEST_F(BlockView, ReadBlockHonoursThePresenceFlagsAtEveryByte)
{
    ASSERT_EQ(read_text(""), 0);
    for (int32_t a = 0; a < 256; ++a) {
        // Since 7 is odd, the 256 values all differ, and a byte taken from a neighbouring address
        // shows up.
        firmware_image.data[a] = static_cast<uint8_t>(a * 7 + 1);
        // 0-31 set, 32-63 clear, then set and clear in runs of 3 and 5.
        firmware_image.present[a] = a < 32 ? 1 : a < 64 ? 0 : ((a % 8) < 3 ? 1 : 0);
    }
    // The reads cross the changes of pattern: 28+9 and 31+2 pass from set to clear at 32, and
    // 60+17 goes from the clear run into the mixed one at 64.
    const struct {
        int32_t address, length;
    } reads[] = {{0, 256}, {0, 8}, {1, 8}, {5, 30}, {28, 9}, {31, 2}, {60, 17}, {63, 100}, {100, 7}, {3, 250}};
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.address) + "+" + std::to_string(r.length));
        std::vector<uint8_t> bytes(static_cast<size_t>(r.length), 0x00);
        image_read_block(r.address, r.length, bytes.data());
        for (int32_t k = 0; k < r.length; ++k) {
            const int32_t a = r.address + k;
            EXPECT_EQ(bytes[static_cast<size_t>(k)], firmware_image.present[a] ? firmware_image.data[a] : 0xFF)
                << "at " << a;
        }
    }
}

TEST_F(BlockView, RangeHasData)
{
    // Data at 9 and at the last address; ranges probe the word-wise scan.
    ASSERT_EQ(read_text(data_record(9, 1) + linear_base(3) + data_record(0xFFFF, 1)), 2);
    // Both ends are inclusive, so 0..8 misses the byte at 9 and 9..9 finds it. A reversed range,
    // or one with an end outside the image, gives 0 even if it spans data, as 0..0x40000 does.
    const struct {
        int32_t first, last;
        int expected;
    } rows[] = {
        {0, 8, 0},
        {0, 9, 1},
        {9, 9, 1},
        {10, 0x3FFFE, 0},
        {0x3FFFF, 0x3FFFF, 1},
        {0, 0x3FFFF, 1},
        {0x40000, 0x3FFFF, 0},
        {-1, 10, 0},
        {INT32_MIN, 10, 0},
        {10, 9, 0},
        {0, -1, 0},
        {0, 0x40000, 0},
        {9, INT32_MAX, 0},
        {0x3FFF0, 0x3FFFE, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(image_range_has_data(row.first, row.last), row.expected) << row.first << ".." << row.last;
}

TEST_F(BlockView, PassSkipsEmptyBlocksInOrder)
{
    attach(0x1B);  // Bravo: 128-byte blocks, 252 blocks
    // 0x100 / 128 is block 2 and 0x300 / 128 is block 6.
    ASSERT_EQ(read_text(data_record(0x100, 2) + data_record(0x300, 1)), 3);
    EXPECT_EQ(pass(), (std::vector<int>{2, 6, -1}));
    EXPECT_EQ(cursor, -1);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(pass(), (std::vector<int>{2, 6, -1}));  // a new pass begins after the end
}

TEST_F(BlockView, EmptyImageHandsOutBlockZeroOnce)
{
    attach(0x1E);
    ASSERT_EQ(read_text(end_record), 0);
    // With no data at all, block 0 is still handed out, and count() agrees with 1 rather than 0.
    EXPECT_EQ(pass(), (std::vector<int>{0, -1}));
    EXPECT_EQ(count(), 1);
}

TEST_F(BlockView, BlocksBeyondTheCodeSizeAreNeverHandedOut)
{
    attach(0x1B);  // 0x7E00 bytes: blocks 0 to 251
    // 0x7D80 / 128 is block 251, the last one; 0x7E00 would be block 252 and is left out, although
    // its byte was read into the image.
    ASSERT_EQ(read_text(data_record(0x7D80, 1) + data_record(0x7E00, 1) + linear_base(3) + data_record(0xFC00, 1)), 3);
    EXPECT_EQ(pass(), (std::vector<int>{251, -1}));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(image_range_has_data(current_code_size(attached), 0x3FFFF), 1);

    // The image is not read again, only the geometry changes. 0x7D80 and 0x7E00 now share block
    // 31, and 0x3FC00 falls in block 255.
    attach(0x1E);  // the Lima holds the whole image, in 1024-byte blocks
    EXPECT_EQ(pass(), (std::vector<int>{31, 255, -1}));
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(image_range_has_data(current_code_size(attached), 0x3FFFF), 0);
}

TEST_F(BlockView, PassContinuesFromTheCursor)
{
    attach(0x20);  // Mike: 512-byte blocks
    ASSERT_EQ(read_text(data_record(0, 1) + data_record(0x400, 1) + data_record(0x800, 1)), 3);
    // Data lies in blocks 0, 2 and 4; starting from 1 passes over block 0.
    cursor = 1;
    EXPECT_EQ(pass(), (std::vector<int>{2, 4, -1}));
    cursor = INT_MAX;  // nothing lies beyond
    EXPECT_EQ(next(), -1);
}

TEST_F(BlockView, WithoutBoardNoBlockHoldsData)
{
    ASSERT_EQ(read_text(data_record(0, 16)), 16);
    EXPECT_EQ(current_block_size(attached), -1);
    // The 16 bytes at address 0 play no part: without a valid block size the walk is that of an
    // empty image.
    EXPECT_EQ(pass(), (std::vector<int>{0, -1}));
    EXPECT_EQ(count(), 1);
}

TEST_F(BlockView, GeometriesWithoutWholeBlocksHandOutOnlyBlockZeroOnce)
{
    ASSERT_EQ(read_text(data_record(0, 16) + data_record(0x7000, 16)), 32);
    // Block sizes of zero and below, a block larger than the code (0x1000 / 0x2000 is no whole
    // block), and code sizes of zero and below.
    const BoardGeometry rows[] = {{0x40000, 0}, {0x40000, -1024}, {0x1000, 0x2000}, {0, 1024}, {-4, 1024}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.code_size << "/" << row.block_size);
        int pass_cursor = -1;
        EXPECT_EQ(image_next_block(&firmware_image, row, &pass_cursor), 0);
        EXPECT_EQ(image_next_block(&firmware_image, row, &pass_cursor), -1);
        EXPECT_EQ(pass_cursor, -1);
        EXPECT_EQ(image_count_blocks(&firmware_image, row), 1);
    }
}

TEST_F(BlockView, BlocksOfOtherImagesAndCursorsAreIndependent)
{
    attach(0x1E);  // Lima: 1024-byte blocks
    ASSERT_EQ(read_text(data_record(0x400, 1) + data_record(0xC00, 1)), 2);
    static FirmwareImage other;
    std::memset(other.data, 0xFF, sizeof other.data);
    std::memset(other.present, 0, sizeof other.present);
    // Only the flag is set and the data stays 0xFF, so block 2 (0x800 / 1024) is found by
    // presence, not by value.
    other.present[0x800] = 1;
    int other_cursor = -1;
    // The two walks alternate, so a position kept anywhere but in the cursor passed in would mix
    // up 1, 3 and 2.
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(image_next_block(&other, geometry(), &other_cursor), 2);
    EXPECT_EQ(next(), 3);
    EXPECT_EQ(image_next_block(&other, geometry(), &other_cursor), -1);
    EXPECT_EQ(image_count_blocks(&other, geometry()), 1);
}

}  // namespace
