/*
 * Checks the updater images of two board models: their checksums and header, the order in which
 * their blocks are handed out, and the bytes that fill each block. The fixture joins a GoogleTest
 * base with AttachedBoard and holds the state of a pass, which is an image and a cursor. Its
 * next() gives update_next_block the block size of the attached board, and pass() repeats that
 * until a negative number ends the pass. A pass starts with the cursor at -1 and leaves it there
 * when it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bootloader/block_protocol.h"
#include "bootloader/updater_images.h"
#include "bootloader/bootloader_device.h"
#include "firmware/board_models.h"
#include "firmware/firmware_image.h"
#include "platform/settings_store.h"
#include "tests/support/attached_board.h"

namespace {

// The bytes are promoted to int before the shift, so the top one is cast first: 0x80 or more
// shifted by 24 would not fit a signed int. The bytes 00 00 02 00 give 0x20000.
uint32_t le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Updater : ::testing::Test, AttachedBoard {
    void SetUp() override { attach_set_up(); }
    void TearDown() override { attach_tear_down(); }
    static std::vector<int> range(int first, int last)
    {
        std::vector<int> blocks;
        // Both ends are included, so range(0, 1) is {0, 1}.
        for (int i = first; i <= last; ++i) blocks.push_back(i);
        return blocks;
    }
    // The pass as the operation takes it: the connected board's block size.
    int next() { return update_next_block(updater, current_block_size(attached), &cursor); }
    std::vector<int> pass()
    {
        std::vector<int> blocks;
        // The longest pass expected here has 65 entries, counting the closing -1, so 200 is ample.
        // The limit makes a pass that never ends fail the comparison instead of hanging the test.
        for (int guard = 0; guard < 200; ++guard) {
            int block = next();
            blocks.push_back(block);
            if (block < 0) break;
        }
        return blocks;
    }

    const UpdaterImage* updater = nullptr;
    // -1 means that no pass is under way; update_next_block moves it on through the pointer.
    int cursor = -1;
};

TEST(Crc32, KnownValues)
{
    // The customary check input for CRC-32. Written as single characters it has no closing zero,
    // so sizeof gives exactly 9.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32(check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(crc32(check, 0), 0u);
    const uint8_t single_a[] = {'a'};
    EXPECT_EQ(crc32(single_a, 1), 0xE8B7BE43u);
    // Feeding in pieces gives the same as one call.
    EXPECT_EQ(crc32_update(crc32(check, 4), check + 4, 5), 0xCBF43926u);
}

TEST_F(Updater, OnlyKiloAndMikeHaveOne)
{
    const struct {
        int32_t code_size;
        int32_t size_b;
    } rows[] = {{0x20000, 16896}, {0xF800, 31232}};
    for (const auto& row : rows) {
        const UpdaterImage* image = updater_for_code_size(row.code_size);
        ASSERT_NE(image, nullptr) << row.code_size;
        EXPECT_EQ(image->code_size, row.code_size);
        EXPECT_EQ(image->size_a, 1040);
        EXPECT_EQ(image->size_b, row.size_b);
        EXPECT_EQ(image->target_version, 102);
    }
    // The first six are code sizes of other board models; 0 and -1 belong to none.
    for (int32_t code_size : {0x3E00, 0xFC00, 0x7E00, 0x1FC00, 0x40000, 0x80000, 0, -1})
        EXPECT_EQ(updater_for_code_size(code_size), nullptr) << code_size;
}

TEST_F(Updater, ContainerHeaderMatchesReferenceValues)
{
    // Reference CRCs computed independently (zlib) from the documented content.
    const struct {
        int32_t code_size;
        uint32_t crc_b;
        uint32_t crc_a;
        uint8_t first_b[4];
    } rows[] = {
        {0x20000, 0x6887E4C5u, 0xAC7A1199u, {0x00, 0x07, 0x0E, 0x15}},
        {0xF800, 0xB4148B1Cu, 0xCDDD9190u, {0xF8, 0xFF, 0x06, 0x0D}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code_size);
        const UpdaterImage* image = updater_for_code_size(row.code_size);
        ASSERT_NE(image, nullptr);
        // Part A starts with a 22-byte header: the mark at 0, the version in two bytes at 4, then
        // four-byte fields at 6, 10, 14 and 18, low byte first.
        const uint8_t* a = image->part_a;
        EXPECT_EQ(std::memcmp(a, "ZUPD", 4), 0);
        EXPECT_EQ(a[4] | a[5] << 8, 102);
        EXPECT_EQ(le32(a + 6), static_cast<uint32_t>(row.code_size));
        EXPECT_EQ(le32(a + 10), static_cast<uint32_t>(image->size_b));
        EXPECT_EQ(le32(a + 14), row.crc_b);
        EXPECT_EQ(le32(a + 18), row.crc_a);
        EXPECT_EQ(crc32(image->part_b, static_cast<size_t>(image->size_b)), row.crc_b);
        // Covers the 18 bytes before its own field. The checksum of part B is among them, so this
        // one depends on part B as well.
        EXPECT_EQ(crc32(a, 18), row.crc_a);
        int not_erased = 0;
        // The other 1018 bytes of part A must be 0xFF. Counting the misfits gives one failure with
        // a number instead of one for each byte.
        for (int k = 22; k < 1040; ++k) not_erased += a[k] != 0xFF;
        EXPECT_EQ(not_erased, 0);
        EXPECT_EQ(std::memcmp(image->part_b, row.first_b, 4), 0);
        int off_pattern = 0;
        // The code size shifts the pattern: 0x20000 >> 8 has the low byte 0x00, so part B starts
        // 00 07 0E 15, while 0xF800 >> 8 is 0xF8 and gives F8 FF 06 0D.
        for (int32_t k = 0; k < image->size_b; ++k)
            off_pattern += image->part_b[k] != static_cast<uint8_t>(k * 7 + (row.code_size >> 8));
        EXPECT_EQ(off_pattern, 0);
    }
}

TEST_F(Updater, OnlyKiloAndMikeHaveOneAndBothTargetVersionOnePointOhTwo)
{
    for (int32_t code_size : {0x20000, 0xF800}) {
        const UpdaterImage* kilo_or_mike = updater_for_code_size(code_size);
        ASSERT_NE(kilo_or_mike, nullptr) << code_size;
        EXPECT_EQ(kilo_or_mike->target_version, 102);
    }
    for (int32_t code_size : {0x7E00, 0x3F000, 0x40000, 0})
        EXPECT_EQ(updater_for_code_size(code_size), nullptr) << code_size;
}

TEST_F(Updater, BlocksOfEachModel)
{
    // With blocks of 1024 bytes, the 1040 bytes of part A reach into block 1. Part B begins at
    // 0x1C00, which is block 7, and its 16896 bytes take 16.5 blocks, so the last is 23. The gap
    // from 2 to 6 is skipped.
    std::vector<int> kilo = range(0, 1), kilo_b = range(7, 23);
    kilo.insert(kilo.end(), kilo_b.begin(), kilo_b.end());
    kilo.push_back(-1);
    // With blocks of 512 bytes, part A needs three, part B begins at block 14, and 31232 / 512 =
    // 61 blocks end at 74.
    std::vector<int> mike = range(0, 2), mike_b = range(14, 74);
    mike.insert(mike.end(), mike_b.begin(), mike_b.end());
    mike.push_back(-1);

    const struct {
        uint16_t usage;
        int32_t code_size;
        const std::vector<int>* blocks;
    } rows[] = {{0x1D, 0x20000, &kilo}, {0x20, 0xF800, &mike}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.usage);
        attach(row.usage);
        updater = updater_for_code_size(row.code_size);
        cursor = -1;
        EXPECT_EQ(pass(), *row.blocks);
        EXPECT_EQ(cursor, -1);
        EXPECT_EQ(next(), 0);  // the next pass starts over
    }
}

TEST_F(Updater, NoPassWithoutUpdaterOrBoard)
{
    attach(0x1D);
    // The fixture's updater is still null here, so the attached board alone does not start a pass.
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(cursor, -1);
    attached = nullptr;
    updater = updater_for_code_size(0x20000);
    // Stands for a pass cut short by unplugging: the call must also put the cursor back to -1.
    cursor = 3;
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(cursor, -1);
    // Negative sizes other than the -1 for "no board" must be refused too.
    EXPECT_EQ(update_next_block(updater, -512, &cursor), -1);
}

TEST_F(Updater, ReadBlockPlacesBothParts)
{
    const UpdaterImage* mike = updater_for_code_size(0xF800);
    const UpdaterImage* kilo = updater_for_code_size(0x20000);
    const struct {
        const char* what;
        const UpdaterImage* image;
        uint32_t address;
        int32_t length;
        int32_t a_from, a_count;        // part A bytes at the start of the block
        // For the read across both parts, b_at is 0x1C00 and 0x2000 - 0x1C00 leaves 0x400 bytes of
        // part B.
        int32_t b_at, b_from, b_count;  // part B bytes placed at b_at
    } rows[] = {
        {"Mike block 0", mike, 0, 512, 0, 512, 0, 0, 0},
        {"Mike block 2: end of part A", mike, 1024, 512, 1024, 16, 0, 0, 0},
        {"Mike gap", mike, 1536, 512, 0, 0, 0, 0, 0},
        {"Mike first block of part B", mike, 0x1C00, 512, 0, 0, 0, 0, 512},
        {"Mike last block of part B", mike, 74 * 512, 512, 0, 0, 0, 31232 - 512, 512},
        {"Mike past part B", mike, 75 * 512, 512, 0, 0, 0, 0, 0},
        {"Kilo block 1", kilo, 1024, 1024, 1024, 16, 0, 0, 0},
        {"Kilo last block: half part B", kilo, 23 * 1024, 1024, 0, 0, 0, 16896 - 512, 512},
        {"read across both parts", kilo, 0, 0x2000, 0, 1040, 0x1C00, 0, 0x400},
        {"range ending inside part B", kilo, 0x1800, 2048, 0, 0, 1024, 0, 1024},
        {"high address", kilo, 0xFFFFFF00u, 256, 0, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts out erased, and the parts are copied over it; a count of 0 leaves the 0xFF bytes.
        // In the high-address row, address plus length wraps to 0 in 32 bits, and the block must
        // still come out erased.
        std::vector<uint8_t> expected(static_cast<size_t>(row.length), 0xFF);
        std::memcpy(expected.data(), row.image->part_a + row.a_from, static_cast<size_t>(row.a_count));
        std::memcpy(expected.data() + row.b_at, row.image->part_b + row.b_from, static_cast<size_t>(row.b_count));
        // Filled with 0x00, so that an erased byte the call forgets to write shows up.
        std::vector<uint8_t> got(static_cast<size_t>(row.length), 0x00);
        update_read_block(row.image, row.address, row.length, got.data());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(Updater, ReadBlockWithoutUpdaterOrLength)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    update_read_block(nullptr, 0, 4, bytes);
    EXPECT_EQ(bytes[0], 0xFF);  // no updater: erased
    EXPECT_EQ(bytes[3], 0xFF);
    const UpdaterImage* kilo = updater_for_code_size(0x20000);
    uint8_t untouched[2] = {7, 7};
    update_read_block(kilo, 0, 0, untouched);
    // A negative length must be caught before it is used as a size, where it would turn into a
    // huge count.
    update_read_block(kilo, 0, -5, untouched);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(untouched[1], 7);
}

}  // namespace
