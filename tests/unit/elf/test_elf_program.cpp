// elf_read_program: an ELF file written as it is, its loadable segments
// becoming the image.
#include "elf_builder.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> bytes_of(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i * 5);
    return v;
}

bool image_holds(uint32_t address, const std::vector<uint8_t>& data)
{
    for (size_t i = 0; i < data.size(); i++)
        if (!firmware_image.present[address + i] || firmware_image.data[address + i] != data[i]) return false;
    return true;
}

int present_bytes()
{
    int n = 0;
    for (int i = 0; i < IMAGE_SIZE; i++) n += firmware_image.present[i];
    return n;
}

// An AVR program: the code, initialised data placed after it in flash by
// physical address (its virtual address is in RAM), and EEPROM data, which
// is no flash: prepared for the EEPROM writer instead.
TEST(ElfProgram, AvrSegmentsByPhysicalAddressAndTheEepromApart)
{
    ElfBuilder b;
    const std::vector<uint8_t> code = bytes_of(700, 1), data = bytes_of(40, 9), eeprom = bytes_of(30, 3);
    b.sections.push_back({".text", 1, 0x6, 0, code});
    b.sections.push_back({".data", 1, 0x3, 0x800100, data});
    b.sections.push_back({".eeprom", 1, 0x3, 0x810000, eeprom});
    b.segments.push_back({0, 0, 0});
    b.segments.push_back({1, 700, 0x800100});
    b.segments.push_back({2, 0x810000, 0x810000});
    b.symbols = avr_symbols(42, 0xAFF);
    std::vector<uint8_t> file = b.build();
    int code_size = -1;
    uint32_t beyond = 0;
    ASSERT_EQ(elf_read_program(file.data(), file.size(), &firmware_image, &code_size, &beyond), 0);
    EXPECT_EQ(code_size, 0x7E00);
    EXPECT_TRUE(image_holds(0, code));
    EXPECT_TRUE(image_holds(700, data));
    EXPECT_EQ(present_bytes(), 740);
    EXPECT_EQ(eeprom_writer_length, 30 + EEPROM_DATA_OFFSET);
    eeprom_writer_discard();
}

// Refusals: bytes that are no usable ELF file, and loadable data at the end
// of the image or beyond it (an ARM file, where no other memory space is
// set apart); either leaves no EEPROM data waiting.
TEST(ElfProgram, UnusableOrTooLargeFilesAreRefused)
{
    int code_size = -1;
    uint32_t beyond = 0;
    const std::vector<uint8_t> junk = {0x7F, 'E', 'L', 'F', 9, 9, 9};
    EXPECT_EQ(elf_read_program(junk.data(), junk.size(), &firmware_image, &code_size, &beyond), -1);

    const struct {
        uint32_t address;
        size_t length;
        int result;
    } rows[] = {
        {IMAGE_SIZE - 16, 16, 0},   // the last bytes of the image
        {IMAGE_SIZE - 16, 17, -2},  // one byte past it
        {0x20000000, 4, -2},        // RAM of an ARM chip, with file bytes
    };
    for (const auto& row : rows) {
        ElfBuilder b;
        b.machine = 40;
        b.sections.push_back({".text", 1, 0x6, row.address, bytes_of(row.length, 2)});
        b.segments.push_back({0, row.address, row.address});
        b.symbols = {{"_estack", 0x20008000}};
        std::vector<uint8_t> file = b.build();
        EXPECT_EQ(elf_read_program(file.data(), file.size(), &firmware_image, &code_size, &beyond), row.result)
            << std::hex << row.address << " + " << row.length;
        if (row.result == -2) {
            EXPECT_EQ(beyond, row.address);
        }
        if (row.result == 0) {
            EXPECT_EQ(code_size, 0x40000);
        }
        EXPECT_EQ(eeprom_writer_length, 0);
    }
}

}  // namespace
