// elf_cross_check on files written to a scratch directory: how the ELF file
// is found, which files are refused, the comparison with the firmware image
// and the EEPROM writer image it prepares.
#include "elf_builder.h"
#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "platform/verbose_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> logged;

void keep_line(const char* line)
{
    logged.push_back(line);
}

class CrossCheck : public ::testing::Test {
protected:
    fs::path dir;
    std::string hex_name;  // the HEX file in `dir` whose ELF file is checked

    void SetUp() override
    {
        // Unique per test and per process: test programs of several builds
        // may run at once.
        dir = fs::temp_directory_path() /
              ("zintra-elf-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(std::random_device{}()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        hex_name = "sketch.hex";
        logged.clear();
        verbose_log_set_sink(keep_line);
        clear_image();
        eeprom_writer_length = 0;
        eeprom_write_offset = 0;
    }
    void TearDown() override
    {
        verbose_log_set_sink(nullptr);
        fs::remove_all(dir);
    }

    static void clear_image()
    {
        std::memset(firmware_image.data, 0xFF, sizeof firmware_image.data);
        std::memset(firmware_image.present, 0, sizeof firmware_image.present);
    }
    static void put_image(uint32_t address, const std::vector<uint8_t>& data)
    {
        for (size_t i = 0; i < data.size(); ++i) {
            firmware_image.data[address + i] = data[i];
            firmware_image.present[address + i] = 1;
        }
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The Loader's check before a program operation: the ELF file beside
    // the HEX file.
    int cross_check() const { return elf_cross_check(elf_file_beside(dir.string() + "/" + hex_name)); }
    bool was_logged(const std::string& line) const
    {
        for (const std::string& l : logged)
            if (l == line) return true;
        return false;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i * 3);
    return v;
}

// An atmega32u4 program: `code` at physical address 0 and, optionally, a
// .eeprom section of that many bytes.
ElfBuilder atmega32u4(const std::vector<uint8_t>& code, size_t eeprom = 0)
{
    ElfBuilder b;
    b.sections.push_back({".text", 1, 0x6, 0, code});
    b.segments.push_back({0, 0, 0});
    if (eeprom) {
        b.sections.push_back({".eeprom", 1, 0x3, 0x810000, pattern(eeprom, 7)});
        b.segments.push_back({1, 0x810000, 0x810000});
    }
    b.symbols = avr_symbols(42, 0xAFF);
    return b;
}

TEST_F(CrossCheck, MatchingFileGivesItsBoard)
{
    std::vector<uint8_t> code = pattern(3000, 1);
    put_image(0, code);
    write("sketch.elf", atmega32u4(code).build());
    EXPECT_EQ(cross_check(), 0x7E00);
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 32256", "elf binary data matches hex file"}));
    EXPECT_EQ(eeprom_writer_length, 0);
}

// The ELF file's path from the HEX file's: the directory is kept as it is
// and only a last ".hex" or ".HEX" becomes ".elf".
TEST(ElfFileBeside, ReplacesOnlyAnExactLastEnding)
{
    const struct {
        const char* hex_path;
        const char* elf_path;
    } cases[] = {
        {"/b/sketch.hex", "/b/sketch.elf"},
        {"C:\\b\\sketch.HEX", "C:\\b\\sketch.elf"},
        {"sketch.ino.hex", "sketch.ino.elf"},
        {"/b.hex/sketch.hex", "/b.hex/sketch.elf"},
        {"/b/.hex", "/b/.elf"},
        {"/b/sketch.Hex", ""},
        {"/b/sketch.hex.bak", ""},
        {"/b.hex/sketch", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(elf_file_beside(c.hex_path), c.elf_path) << c.hex_path;
}

TEST_F(CrossCheck, FindsTheElfFileOnlyForExactEndings)
{
    std::vector<uint8_t> code = pattern(64, 1);
    put_image(0, code);
    std::vector<uint8_t> elf = atmega32u4(code).build();
    const struct {
        const char* hex_name;
        const char* elf_name;
        int expected;
    } cases[] = {
        {"a.hex", "a.elf", 0x7E00},
        {"b.HEX", "b.elf", 0x7E00},
        {"c.Hex", "c.elf", 0},
        {"d.hEX", "d.elf", 0},
        {"e.hex", "e.hex.elf", 0},
        {"f.ihex", "f.elf", 0},
        {"g.v2.hex", "g.v2.elf", 0x7E00},  // only the last ending is replaced
        {"h", "h.elf", 0},
        {".hex", ".elf", 0x7E00},
    };
    for (const auto& c : cases) write(c.elf_name, elf);
    write("f.i.elf", elf);  // "f.ihex" must not look for this one either
    for (const auto& c : cases) {
        hex_name = c.hex_name;
        EXPECT_EQ(cross_check(), c.expected) << c.hex_name;
    }
    // No ELF file at all.
    hex_name = "missing.hex";
    EXPECT_EQ(cross_check(), 0);
}

TEST_F(CrossCheck, UnusableFilesGiveZero)
{
    std::vector<uint8_t> code = pattern(64, 1);
    put_image(0, code);
    ElfBuilder b = atmega32u4(code);
    std::vector<uint8_t> good = b.build();
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"just the magic", {0x7F, 'E', 'L', 'F'}},
        {"cut inside the section table", std::vector<uint8_t>(good.begin(), good.end() - 20)},
    };
    for (const auto& c : cases) {
        write("sketch.elf", c.bytes);
        EXPECT_EQ(cross_check(), 0) << c.what;
    }
    const struct {
        const char* what;
        size_t at;
        int width;
        uint32_t value;
    } patches[] = {
        {"64-bit class", 4, 1, 2},
        {"big-endian mark on a little-endian file", 5, 1, 2},
        {"relocatable type", ELF_TYPE, 2, 1},
        {"header size", ELF_EHSIZE, 2, 56},
        {"section entry size", ELF_SHENTSIZE, 2, 64},
        {"segment entry size", ELF_PHENTSIZE, 2, 56},
        {"segment between section starts", b.segment_table + PH_OFFSET, 4, b.section_offsets[0] + 1},
    };
    for (const auto& p : patches) {
        std::vector<uint8_t> f = good;
        if (p.width == 1) f[p.at] = uint8_t(p.value);
        if (p.width == 2) b.put16(f, p.at, uint16_t(p.value));
        if (p.width == 4) b.put32(f, p.at, p.value);
        write("sketch.elf", f);
        logged.clear();
        EXPECT_EQ(cross_check(), 0) << p.what;
        EXPECT_TRUE(logged.empty()) << p.what;
    }
    write("sketch.elf", good);
    EXPECT_EQ(cross_check(), 0x7E00);

    std::vector<uint8_t> other = good;
    b.put16(other, ELF_MACHINE, 3);
    write("sketch.elf", other);
    logged.clear();
    EXPECT_EQ(cross_check(), 0);
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 0"}));
}

TEST_F(CrossCheck, FilesAbove32MiBAreRefused)
{
    std::vector<uint8_t> code = pattern(64, 1);
    put_image(0, code);
    std::vector<uint8_t> elf = atmega32u4(code).build();
    // A valid file padded to exactly 32 MiB is read; one byte more is not.
    write("sketch.elf", elf);
    fs::resize_file(dir / "sketch.elf", ELF_MAX_FILE_SIZE);
    EXPECT_EQ(cross_check(), 0x7E00);
    fs::resize_file(dir / "sketch.elf", ELF_MAX_FILE_SIZE + 1);
    logged.clear();
    EXPECT_EQ(cross_check(), 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(CrossCheck, FirstDifferenceIsLoggedAtItsAddress)
{
    std::vector<uint8_t> code = pattern(0x3000, 1);
    put_image(0, code);
    firmware_image.data[0x1234] ^= 0x01;
    firmware_image.data[0x1240] ^= 0x01;
    write("sketch.elf", atmega32u4(code).build());
    EXPECT_EQ(cross_check(), 0);
    EXPECT_TRUE(was_logged("elf & hex differ @ 0x1234"));
    EXPECT_FALSE(was_logged("elf binary data matches hex file"));
}

TEST_F(CrossCheck, ByteTheHexLacksInsideACommonBlockDiffers)
{
    std::vector<uint8_t> code = pattern(0x500, 1);
    put_image(0, code);
    firmware_image.present[0x432] = 0;
    firmware_image.data[0x432] = 0xFF;
    write("sketch.elf", atmega32u4(code).build());
    EXPECT_EQ(cross_check(), 0);
    EXPECT_TRUE(was_logged("elf & hex differ @ 0x432"));
}

TEST_F(CrossCheck, BlockOnlyTheElfHasFailsSilently)
{
    std::vector<uint8_t> code = pattern(0x900, 1);
    put_image(0, std::vector<uint8_t>(code.begin(), code.begin() + 0x800));
    write("sketch.elf", atmega32u4(code).build());
    EXPECT_EQ(cross_check(), 0);
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 32256"}));
}

TEST_F(CrossCheck, DataOnlyTheHexHasIsNotCompared)
{
    std::vector<uint8_t> code = pattern(0x100, 1);
    put_image(0, code);
    put_image(0x5000, pattern(0x100, 9));
    write("sketch.elf", atmega32u4(code).build());
    EXPECT_EQ(cross_check(), 0x7E00);
}

TEST_F(CrossCheck, OnlyTheFirst128KiBAreCompared)
{
    ElfBuilder b;
    b.machine = 40;
    b.sections.push_back({".text", 1, 0x6, 0, pattern(0x400, 1)});
    b.sections.push_back({".far", 1, 0x2, 0x1FF00, pattern(0x200, 5)});
    b.segments.push_back({0, 0, 0});
    b.segments.push_back({1, 0x1FF00, 0x1FF00});
    b.symbols = {{"_estack", 0x20008000}};
    write("sketch.elf", b.build());
    put_image(0, pattern(0x400, 1));
    put_image(0x1FF00, pattern(0x200, 5));
    firmware_image.data[0x20000] ^= 0xFF;  // beyond 128 KiB: not looked at
    EXPECT_EQ(cross_check(), 0x40000);
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 262144", "elf binary data matches hex file"}));
    firmware_image.data[0x1FFFF] ^= 0xFF;
    EXPECT_EQ(cross_check(), 0);
    EXPECT_TRUE(was_logged("elf & hex differ @ 0x1FFFF"));
}

TEST_F(CrossCheck, SegmentIsComparedAtItsPhysicalAddress)
{
    ElfBuilder b = atmega32u4(pattern(0x200, 1));
    b.sections.push_back({".data", 1, 0x3, 0x800100, pattern(0x20, 0x80)});
    b.segments.push_back({1, 0x4000, 0x800100});
    write("sketch.elf", b.build());
    put_image(0, pattern(0x200, 1));
    put_image(0x4000, pattern(0x20, 0x80));
    EXPECT_EQ(cross_check(), 0x7E00);
}

TEST_F(CrossCheck, BigEndianFileReadsLikeLittleEndian)
{
    for (bool big_endian : {false, true}) {
        ElfBuilder b;
        b.big_endian = big_endian;
        b.machine = 40;
        b.sections.push_back({".text", 1, 0x6, 0, pattern(0x600, 1)});
        b.segments.push_back({0, 0x100, 0x100});
        b.symbols = {{"_estack", 0x20001800}};
        write("sketch.elf", b.build());
        clear_image();
        put_image(0x100, pattern(0x600, 1));
        EXPECT_EQ(cross_check(), 0xF800) << big_endian;
    }
}

TEST_F(CrossCheck, EepromSectionFillsTheWriterImage)
{
    const struct {
        size_t eeprom;
        int expected_n;
    } sizes[] = {{300, 300}, {1, 1}, {16328, 16328}, {16329, 16328}, {20000, 16328}};
    std::vector<uint8_t> code = pattern(0x100, 1);
    put_image(0, code);
    for (const auto& s : sizes) {
        write("sketch.elf", atmega32u4(code, s.eeprom).build());
        logged.clear();
        eeprom_write_offset = 77;
        ASSERT_EQ(cross_check(), 0x7E00) << s.eeprom;
        EXPECT_TRUE(was_logged("elf has " + std::to_string(s.expected_n) + " bytes eeprom data"));
        EXPECT_EQ(eeprom_writer_length, s.expected_n + 56);
        EXPECT_EQ(eeprom_write_offset, 0);
        EXPECT_EQ(0, std::memcmp(eeprom_writer_image, eeprom_writer_routine, 52));
        EXPECT_EQ(eeprom_writer_image[52], 0x00);
        EXPECT_EQ(eeprom_writer_image[53], 0x3F);
        EXPECT_EQ(eeprom_writer_image[54], s.expected_n & 0xFF);
        EXPECT_EQ(eeprom_writer_image[55], s.expected_n >> 8);
        std::vector<uint8_t> expected = pattern(size_t(s.expected_n), 7);
        EXPECT_EQ(0, std::memcmp(eeprom_writer_image + 56, expected.data(), expected.size()));
        for (int k = EEPROM_WRITER_SIZE; k < EEPROM_WRITER_SIZE + EEPROM_WRITER_SPARE; ++k)
            ASSERT_EQ(eeprom_writer_image[k], 0xFF) << "spare byte " << k;
    }
    // 300 bytes: the figures the Loader's EEPROM phase works from.
    write("sketch.elf", atmega32u4(code, 300).build());
    ASSERT_EQ(cross_check(), 0x7E00);
    EXPECT_EQ(eeprom_writer_length, 356);
    EXPECT_EQ(std::vector<uint8_t>(eeprom_writer_image + 52, eeprom_writer_image + 56),
              (std::vector<uint8_t>{0x00, 0x3F, 0x2C, 0x01}));
    // Leftovers of the larger image above are cleared.
    EXPECT_EQ(eeprom_writer_image[56 + 300], 0);
    EXPECT_EQ(eeprom_writer_image[EEPROM_WRITER_SIZE - 1], 0);

    // A later matching file without EEPROM data leaves nothing to write.
    write("sketch.elf", atmega32u4(code).build());
    ASSERT_EQ(cross_check(), 0x7E00);
    EXPECT_EQ(eeprom_writer_length, 0);
}

// The EEPROM phase sends pieces at offsets 0, B, 2B, ... while the offset is
// below the length, then one more at the first offset at or past it.  With a
// writer image that fills the whole buffer, that last piece must still lie in
// the buffer and read as erased flash, for every model's block size.
TEST_F(CrossCheck, PiecePastAFullWriterImageIsErased)
{
    std::vector<uint8_t> code = pattern(0x100, 1);
    put_image(0, code);
    write("sketch.elf", atmega32u4(code, 20000).build());
    ASSERT_EQ(cross_check(), 0x7E00);
    ASSERT_EQ(eeprom_writer_length, EEPROM_WRITER_SIZE);
    for (const BoardModel& model : board_model_table) {
        SCOPED_TRACE(model.usage);
        const int block = model.block_size;
        int offset = 0;
        while (offset < eeprom_writer_length) offset += block;
        EXPECT_EQ(offset, EEPROM_WRITER_SIZE);
        ASSERT_LE(size_t(offset + block), sizeof eeprom_writer_image);
        int not_erased = 0;
        for (int k = offset; k < offset + block; ++k) not_erased += eeprom_writer_image[k] != 0xFF;
        EXPECT_EQ(not_erased, 0);
    }
}

// A writer image prepared by one check must never outlive a later check
// that stops early: the Loader would write it into whatever board comes
// next, as the first blocks of a file it does not belong to.
TEST_F(CrossCheck, CheckThatStopsEarlyLeavesNoWriterImage)
{
    std::vector<uint8_t> code = pattern(0x100, 1);
    ElfBuilder other_vectors = atmega32u4(code, 300);
    other_vectors.symbols = avr_symbols(43, 0xAFF);
    const struct {
        const char* name;
        const char* hex_name;
        std::vector<uint8_t> elf;  // written as sketch.elf; empty: removed
        bool mismatch;             // the image differs from the ELF's code
    } cases[] = {
        {"HEX name without a usable ending", "sketch.Hex", atmega32u4(code, 300).build(), false},
        {"no ELF file", "sketch.hex", {}, false},
        {"not an ELF file", "sketch.hex", pattern(200, 9), false},
        {"board not recognised", "sketch.hex", other_vectors.build(), false},
        {"code differs from the HEX file", "sketch.hex", atmega32u4(code, 300).build(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_image();
        put_image(0, code);
        hex_name = "sketch.hex";
        write("sketch.elf", atmega32u4(code, 300).build());
        ASSERT_EQ(cross_check(), 0x7E00);
        ASSERT_EQ(eeprom_writer_length, 356);
        eeprom_write_offset = 128;  // halfway through sending it

        hex_name = c.hex_name;
        if (c.elf.empty())
            fs::remove(dir / "sketch.elf");
        else
            write("sketch.elf", c.elf);
        if (c.mismatch) firmware_image.data[5] ^= 1;
        EXPECT_EQ(cross_check(), 0);
        EXPECT_EQ(eeprom_writer_length, 0);
        EXPECT_EQ(eeprom_write_offset, 0);
    }
}

TEST(EepromWriterWord, BootloaderAddressPerCodeSize)
{
    const struct {
        int code_size;
        uint16_t word;
    } cases[] = {{0x1FC00, 0xFE00}, {0xFC00, 0x7E00}, {0x7E00, 0x3F00}, {0x3E00, 0x1F00},
                 {0x40000, 0x1F00}, {0, 0x1F00},      {-1, 0x1F00}};
    for (const auto& c : cases) EXPECT_EQ(eeprom_writer_bootloader_word(c.code_size), c.word) << c.code_size;
}

}  // namespace
