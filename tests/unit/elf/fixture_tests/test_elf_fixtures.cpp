// The cross-check on programs built by the real AVR and ARM toolchains and
// their HEX files as objcopy and srec_cat write them.
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "platform/verbose_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Lines logged since the last clear, in order. The sink is a plain function without a context
// argument, so they are kept in a global.
std::vector<std::string> logged;
void keep_line(const char* line)
{
    logged.push_back(line);
}

// Reads the whole fixture unchanged, in binary mode. A file that cannot be opened gives an empty
// vector, which callers notice through their own checks on size or content.
std::vector<uint8_t> read_file(const std::string& name)
{
    std::ifstream in(std::string(ZINTRA_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Fixtures : public ::testing::Test {
protected:
    void SetUp() override
    {
        logged.clear();
        verbose_log_set_sink(keep_line);
        // The writer length is global too, so a value left by another test would otherwise carry
        // over.
        eeprom_writer_length = 0;
    }
    void TearDown() override { verbose_log_set_sink(nullptr); }

    // What the Loader does before a program operation: read the HEX file,
    // then cross-check the ELF file beside it.
    static int load_and_check(const std::string& hex_name)
    {
        const std::string hex_path = std::string(ZINTRA_FIXTURE_DIR) + "/" + hex_name;
        int bytes = ihex_read(hex_path.c_str());
        EXPECT_GT(bytes, 0) << hex_name;
        // Drops anything logged while the HEX file was read, so that tests can compare the
        // complete list of lines from the cross-check alone.
        logged.clear();
        return elf_cross_check(elf_file_beside(hex_path));
    }
    static bool was_logged(const std::string& line)
    {
        for (const std::string& l : logged)
            if (l == line) return true;
        return false;
    }
};

struct Board {
    const char* name;
    int code_size;
};

// Fixture base names with the code size in bytes that the cross-check must return. The _eeprom
// programs must give the same size as the plain ones for the same chip.
const Board boards[] = {
    {"avr_at90usb162", 0x3E00},        {"avr_atmega32u4", 0x7E00},
    {"avr_at90usb646", 0xFC00},        {"avr_at90usb1286", 0x1FC00},
    {"avr_at90usb162_eeprom", 0x3E00}, {"avr_atmega32u4_eeprom", 0x7E00},
    {"avr_at90usb646_eeprom", 0xFC00}, {"avr_at90usb1286_eeprom", 0x1FC00},
    {"arm_mk20dx128", 0x20000},        {"arm_mk20dx256", 0x40000},
    {"arm_unnamed", 0x80000},          {"arm_mkl26z64", 0xF800},
    {"arm_mk20dx256_be", 0x40000},
};

TEST_F(Fixtures, RecognisesEachBoardFromItsElfFile)
{
    for (const Board& b : boards) {
        EXPECT_EQ(load_and_check(std::string(b.name) + ".hex"), b.code_size) << b.name;
        // The size is logged first and in decimal: 0x3E00 appears as 15872.
        EXPECT_EQ(logged.at(0), "elf size appears to be " + std::to_string(b.code_size)) << b.name;
        EXPECT_TRUE(was_logged("elf binary data matches hex file")) << b.name;
    }
}

TEST_F(Fixtures, RealFilesPlaceInitialisedDataByPhysicalAddress)
{
    // avr-gcc links .data at 0x800100 and stores it after the code; the
    // cross-check above only matched because it looked at the stored place.
    std::vector<uint8_t> elf = read_file("avr_atmega32u4.elf");
    // On success, 0, the result is in the global elf_image, which the loop below reads.
    ASSERT_EQ(elf_parse(elf.data(), elf.size()), 0);
    bool found = false;
    for (int i = 0; i < elf_image.segment_count; ++i) {
        const ElfSegment& s = elf_image.segments[i];
        // Looks for a loadable segment (type 1) with bytes in the file, whose run-time address is
        // in RAM but whose stored address lies within the 0x7E00 bytes of code space.
        if (s.type == 1 && s.file_size > 0 && s.virtual_address == 0x800100 && s.physical_address < 0x7E00)
            found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(Fixtures, OtherRecordLayoutsCrossCheckEqual)
{
    const Board variants[] = {
        {"arm_mk20dx256_rec32.hex", 0x40000},    {"arm_mk20dx256_rec8.hex", 0x40000},
        {"arm_mk20dx256_segment.hex", 0x40000},  {"arm_mk20dx256_linear.hex", 0x40000},
        {"avr_at90usb1286_linear.hex", 0x1FC00}, {"avr_atmega32u4_upper.HEX", 0x7E00},
    };
    for (const Board& v : variants) EXPECT_EQ(load_and_check(v.name), v.code_size) << v.name;
    // The layouts really differ: linear or segment address records, 32- or
    // 8-byte data records.
    auto text = [](const char* name) {
        std::vector<uint8_t> bytes = read_file(name);
        return std::string(bytes.begin(), bytes.end());
    };
    // A HEX record starts with a colon, byte count, address and type, so :02000004 is a linear
    // address record and :02000002 a segment address record.
    EXPECT_NE(text("arm_mk20dx256_linear.hex").find(":02000004"), std::string::npos);
    EXPECT_EQ(text("arm_mk20dx256_linear.hex").find(":02000002"), std::string::npos);
    EXPECT_NE(text("arm_mk20dx256_segment.hex").find(":02000002"), std::string::npos);
    // Byte counts are hexadecimal: 20 is 32 data bytes, 10 is 16 and 08 is 8.
    EXPECT_NE(text("arm_mk20dx256_rec32.hex").find("\n:20"), std::string::npos);
    EXPECT_EQ(text("arm_mk20dx256_rec8.hex").find("\n:10"), std::string::npos);
    EXPECT_NE(text("arm_mk20dx256_rec8.hex").find("\n:08"), std::string::npos);
}

TEST_F(Fixtures, MixedCaseEndingLooksForNoElfFile)
{
    // The ending .Hex yields no ELF path, so the check gives 0 before it has a size to log.
    EXPECT_EQ(load_and_check("avr_atmega32u4_mixed.Hex"), 0);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Fixtures, ChangedByteIsReportedAtItsAddress)
{
    EXPECT_EQ(load_and_check("avr_atmega32u4_changed.hex"), 0);
    // 32256 is 0x7E00: the board was recognised before the comparison failed. Comparing the whole
    // list also shows that no match line followed.
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 32256", "elf & hex differ @ 0x1234"}));
}

TEST_F(Fixtures, ChangeAbove128KiBIsNotSeen)
{
    ASSERT_GT(ihex_read((std::string(ZINTRA_FIXTURE_DIR) + "/arm_mk20dx256.hex").c_str()), 0);
    // Taken from the unchanged file first, because the next load replaces the global image. The
    // address is 0x100 past 0x20000, the 128 KiB limit.
    uint8_t original = firmware_image.data[0x20100];
    EXPECT_EQ(load_and_check("arm_mk20dx256_changed_far.hex"), 0x40000);
    // Shows that the changed byte really was loaded, so the check passed despite the difference
    // and not for lack of one.
    EXPECT_NE(firmware_image.data[0x20100], original);
    EXPECT_EQ(firmware_image.data[0x20100], 0xA5);
}

TEST_F(Fixtures, CodeTheHexLacksFailsWithoutMessage)
{
    EXPECT_EQ(load_and_check("avr_atmega32u4_missing.hex"), 0);
    // The size line alone remains: code absent from the HEX file gives 0 without naming an
    // address.
    EXPECT_EQ(logged, (std::vector<std::string>{"elf size appears to be 32256"}));
}

TEST_F(Fixtures, EepromSectionLandsInTheWriterImage)
{
    const struct {
        const char* name;
        int code_size;
        // High byte of the bootloader's word address, which is half the code size: 0x7E00 / 2 =
        // 0x3F00 gives 0x3F.
        uint8_t word_high;
    } cases[] = {
        {"avr_at90usb162_eeprom", 0x3E00, 0x1F},
        {"avr_atmega32u4_eeprom", 0x7E00, 0x3F},
        {"avr_at90usb646_eeprom", 0xFC00, 0x7E},
        {"avr_at90usb1286_eeprom", 0x1FC00, 0xFE},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> eeprom = read_file(std::string(c.name) + ".eep.bin");
        ASSERT_EQ(eeprom.size(), 300u) << c.name;
        ASSERT_EQ(load_and_check(std::string(c.name) + ".hex"), c.code_size) << c.name;
        EXPECT_TRUE(was_logged("elf has 300 bytes eeprom data")) << c.name;
        // 52 bytes of routine, 4 bytes of parameters and 300 bytes of data make 356.
        EXPECT_EQ(eeprom_writer_length, 356);
        EXPECT_EQ(eeprom_write_offset, 0);
        EXPECT_EQ(0, std::memcmp(eeprom_writer_image, eeprom_writer_routine, EEPROM_WRITER_ROUTINE_SIZE));
        // Both parameters are stored low byte first: the word address, then the data length, where
        // 2C 01 is 0x012C, or 300.
        EXPECT_EQ(std::vector<uint8_t>(eeprom_writer_image + 52, eeprom_writer_image + 56),
                  (std::vector<uint8_t>{0x00, c.word_high, 0x2C, 0x01}))
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(eeprom_writer_image + 56, eeprom_writer_image + 356), eeprom) << c.name;
    }
    // The same program without EEMEM data leaves nothing to write.
    ASSERT_EQ(load_and_check("avr_atmega32u4.hex"), 0x7E00);
    // The last case above left 356 here, so 0 proves that this check reset the length.
    EXPECT_EQ(eeprom_writer_length, 0);
}

TEST(EepromWriterRoutine, CarriedBytesAreTheAssembledSource)
{
    std::vector<uint8_t> assembled = read_file("eeprom_writer.bin");
    // Also stops the test when the file is missing, since that reads as zero bytes.
    ASSERT_EQ(assembled.size(), size_t(EEPROM_WRITER_ROUTINE_SIZE));
    EXPECT_EQ(assembled,
              std::vector<uint8_t>(eeprom_writer_routine, eeprom_writer_routine + EEPROM_WRITER_ROUTINE_SIZE));
}

}  // namespace
