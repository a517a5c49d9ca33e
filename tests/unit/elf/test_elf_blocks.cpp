// The block view of the loadable segments and the .eeprom contents.
#include "elf_builder.h"
#include "firmware/elf.h"

#include <gtest/gtest.h>

namespace {

// Checks which device addresses are covered by loaded segment bytes, what a block read returns
// around them, and what the EEPROM query copies out. A test describes sections and segments in an
// ElfBuilder, `parse` turns them into file bytes and runs elf_parse on them, and the queries that
// follow take no file argument, so they answer for the latest parse. A test must therefore parse
// before it queries. The bytes sit at namespace scope so that they outlive the helper that builds
// them.
std::vector<uint8_t> held;

// Returns void because ASSERT_EQ leaves the function with a plain return.
void parse(ElfBuilder& b)
{
    held = b.build();
    // Assignment can leave spare capacity behind the bytes, where a read past the end would go
    // unnoticed.
    held.shrink_to_fit();
    ASSERT_EQ(elf_parse(held.data(), held.size()), 0);
}

// The values count up from `first` and wrap at 256: bytes(300, 0x41) reaches 0x00 at index 191.
// Neighbouring bytes differ, so data copied from the wrong offset shows.
std::vector<uint8_t> bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

std::vector<uint8_t> read(uint32_t address, uint32_t length)
{
    // The buffer starts as zeros, so a 0xFF seen in a result was written by elf_read_block and is
    // not left over from here.
    std::vector<uint8_t> out(length, 0);
    elf_read_block(address, length, out.data());
    return out;
}

TEST(ElfBlocks, OverlapUsesPhysicalAddressAndFileSize)
{
    ElfBuilder b;
    b.sections.push_back({".text", 1, 0x6, 0x800100, bytes(16, 0x10)});
    // Section index, physical address, virtual address: the 16 bytes belong at 0x4000-0x400F,
    // although the section's own address is 0x800100.
    b.segments.push_back({0, 0x4000, 0x800100});
    parse(b);
    const struct {
        uint32_t address, length;
        int expected;
    } cases[] = {
        {0x4000, 16, 1},       {0x3FF0, 16, 0},     {0x3FF1, 16, 1}, {0x400F, 1, 1},
        {0x4010, 1024, 0},     {0x800100, 1024, 0},  // the virtual address is not where it is placed
        {0x3C00, 1024, 0},     {0x3C01, 1024, 1},   {0x4000, 0, 0},  {0, 0xFFFFFFFF, 1},
        {0xFFFFFC00, 1024, 0},  // address + length passes 2^32: no wrap to 0
    };
    // Ranges are half open. 0x3FF0 + 16 ends at 0x4000 and misses the segment, while 0x3FF1 + 16
    // takes in its first byte. A length of 0 overlaps nothing, even at the segment's start.
    for (const auto& c : cases)
        EXPECT_EQ(elf_block_has_data(c.address, c.length), c.expected) << std::hex << c.address << " " << c.length;

    std::vector<uint8_t> block = read(0x3C00, 1024);
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(block[size_t(k)], 0xFF) << k;  // 0x3C00-0x3FFF: nothing
    // Straddles the start: 0x3FF8-0x3FFF is filled with 0xFF, then come the first eight data
    // bytes, 0x10-0x17.
    block = read(0x3FF8, 16);
    std::vector<uint8_t> expected(8, 0xFF);
    std::vector<uint8_t> data = bytes(8, 0x10);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(block, expected);
    // Straddles the end: 0x400C is offset 12, so the data resumes at 0x10 + 12 = 0x1C and stops
    // after 0x1F.
    block = read(0x400C, 8);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x1C, 0x1D, 0x1E, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ElfBlocks, OnlyLoadableSegmentsWithFileBytesCount)
{
    ElfBuilder b;
    b.sections.push_back({".a", 1, 0x2, 0, bytes(8, 0xA0)});
    b.sections.push_back({".b", 1, 0x2, 0, bytes(8, 0xB0)});
    b.sections.push_back({".c", 1, 0x2, 0, bytes(8, 0xC0)});
    b.segments.push_back({0, 0x100, 0x100, 4});         // a note: not loadable
    b.segments.push_back({1, 0x200, 0x200, 1, 0, 64});  // loadable, no file bytes
    b.segments.push_back({2, 0x300, 0x300, 1, 4, 64});  // 4 file bytes of 64 in memory
    parse(b);
    EXPECT_EQ(elf_block_has_data(0x100, 8), 0);
    EXPECT_EQ(elf_block_has_data(0x200, 8), 0);
    // 0x304-0x33F belongs to the segment in memory only. The file supplies 0x300-0x303, so the
    // next check finds data at 0x303.
    EXPECT_EQ(elf_block_has_data(0x304, 60), 0);
    EXPECT_EQ(elf_block_has_data(0x303, 1), 1);
    // Covers 0x100-0x2FF, which takes in the note and the segment without file bytes and stops
    // just short of the data at 0x300.
    std::vector<uint8_t> block = read(0x100, 0x200);
    for (size_t k = 0; k < block.size(); ++k) ASSERT_EQ(block[k], 0xFF) << k;
    EXPECT_EQ(read(0x300, 6), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3, 0xFF, 0xFF}));
}

TEST(ElfBlocks, LaterSegmentsOverwriteEarlierOnes)
{
    ElfBuilder b;
    b.sections.push_back({".a", 1, 0x2, 0, bytes(8, 0xA0)});
    b.sections.push_back({".b", 1, 0x2, 0, bytes(4, 0xB0)});
    b.segments.push_back({0, 0x10, 0x10});
    // The second segment lies inside the first, at 0x12-0x15. A0 and A1 stay in front of it and A6
    // and A7 behind it, so only the overlapped bytes are replaced.
    b.segments.push_back({1, 0x12, 0x12});
    parse(b);
    EXPECT_EQ(read(0x0E, 12),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xA0, 0xA1, 0xB0, 0xB1, 0xB2, 0xB3, 0xA6, 0xA7, 0xFF, 0xFF}));
}

TEST(ElfBlocks, SegmentAtTheTopOfTheAddressSpace)
{
    ElfBuilder b;
    b.sections.push_back({".top", 1, 0x2, 0, bytes(8, 0x40)});
    // Four of the eight bytes fit below 2^32. The other four, 0x44-0x47, must not reappear at
    // address 0, which the reads at 0 check.
    b.segments.push_back({0, 0xFFFFFFFC, 0xFFFFFFFC});  // runs past 2^32
    parse(b);
    EXPECT_EQ(elf_block_has_data(0xFFFFFFF0, 16), 1);
    EXPECT_EQ(elf_block_has_data(0, 16), 0);
    EXPECT_EQ(read(0xFFFFFFF8, 8), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x41, 0x42, 0x43}));
    EXPECT_EQ(read(0, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ElfEepromData, FirstAllocatedEepromSection)
{
    ElfBuilder b;
    b.sections.push_back({".eeprom", 1, 0x0, 0x810000, bytes(4, 0x01)});   // not allocated
    b.sections.push_back({".eeprom2", 1, 0x3, 0x810000, bytes(4, 0x21)});  // another name
    // The first section with both the exact name and the allocation flag 0x2. The later one of the
    // same name must not be appended or preferred.
    b.sections.push_back({".eeprom", 1, 0x3, 0x810000, bytes(300, 0x41)});
    b.sections.push_back({".eeprom", 1, 0x3, 0x810000, bytes(4, 0x61)});
    parse(b);
    std::vector<uint8_t> out(400, 0xEE);
    EXPECT_EQ(elf_eeprom_data(out.data(), 400), 300);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 300), bytes(300, 0x41));
    EXPECT_EQ(out[300], 0xEE);
    // Refilled because the previous call left data beyond index 10, which would hide whether the
    // shorter copy stops in time.
    std::fill(out.begin(), out.end(), 0xEE);
    // The result is the number of bytes copied, the smaller of section size and capacity: 300 of
    // 400 before, 10 here, and 0 for no capacity.
    EXPECT_EQ(elf_eeprom_data(out.data(), 10), 10);
    EXPECT_EQ(out[9], 0x41 + 9);
    EXPECT_EQ(out[10], 0xEE);
    EXPECT_EQ(elf_eeprom_data(out.data(), 0), 0);
}

TEST(ElfEepromData, NoneWithoutAllocatedSectionOrFileBytes)
{
    ElfBuilder b;
    b.sections.push_back({".eeprom", 1, 0x0, 0x810000, bytes(4, 0x01)});
    parse(b);
    uint8_t out[8];
    EXPECT_EQ(elf_eeprom_data(out, 8), 0);

    ElfBuilder nobits;
    // Type 8 declares a size of 0x1000 but has no contents in the file, so the size alone must not
    // produce a count.
    nobits.sections.push_back({".eeprom", 8, 0x3, 0x810000, {}, 0x1000});  // occupies no file bytes
    parse(nobits);
    EXPECT_EQ(elf_eeprom_data(out, 8), 0);
}

}  // namespace
