/*
 * Checks the bytes that build_block_report lays out for each kind of board: a zero byte, the
 * address with its low byte first, padding where the header is long, and then one block of data.
 * Most cases are rows of a table that drives one parameterised test, and a few single tests cover
 * the EEPROM writer, the reboot data and devices without a model. The devices are plain records
 * filled in by hand, so no board is opened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bootloader/block_protocol.h"
#include "firmware/board_models.h"
#include "tests/support/test_names.h"

namespace {

BootloaderDevice device_with_usage(uint16_t usage)
{
    BootloaderDevice device;
    device.usage = usage;
    device.version = 101;
    return device;
}

// Data whose bytes tell where they came from; exactly B bytes, so that reading
// past the block shows up under the address sanitizer.
std::vector<uint8_t> numbered(size_t count, unsigned offset = 0)
{
    std::vector<uint8_t> bytes(count);
    // The cast keeps the low byte: offset 0 gives 1, 4, 7 and so on, and the pattern repeats after
    // 256 bytes, so data shifted by less than that does not match.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 3 + offset + 1);
    return bytes;
}

struct ReportRow {
    const char* what;
    uint16_t usage;
    uint32_t address;
    std::vector<uint8_t> header;  // bytes 0 .. first data byte - 1
    // The data's start plus one block: 3 + 128 = 131, 3 + 256 = 259, 65 + 512 = 577 or 65 + 1024 =
    // 1089.
    int length;
    int budget;
};

// GoogleTest finds this through the namespace of ReportRow, so it has to stay beside the type.
void PrintTo(const ReportRow& c, std::ostream* os)
{
    *os << c.what;
}

// For example, 3 * 128 is 0x0180 and gives 0x80, 0x01. Where pages are counted, 0x1F000 is first
// divided by 256, and 0x01F0 gives 0xF0, 0x01.
const ReportRow report_rows[] = {
    {"Bravo block 3", 0x1B, 3 * 128, {0x00, 0x80, 0x01}, 131, 0},
    {"Alpha block at 0x3D80", 0x19, 0x3D80, {0x00, 0x80, 0x3D}, 131, 0},
    {"Max Alpha at 0xF000", 0x1A, 0xF000, {0x00, 0x00, 0xF0}, 259, 0},
    {"Max Bravo at 0x1F000 counts pages", 0x1C, 0x1F000, {0x00, 0xF0, 0x01}, 259, 0},
    {"Max Bravo at 0x100", 0x1C, 0x100, {0x00, 0x01, 0x00}, 259, 0},
    {"Lima at 0x3FC00", 0x1E, 0x3FC00, {0x00, 0x00, 0xFC, 0x03, 0x00}, 1089, 2500},
    {"Lima under usage 0x21", 0x21, 0x3FC00, {0x00, 0x00, 0xFC, 0x03, 0x00}, 1089, 2500},
    {"Kilo at 0x1C00", 0x1D, 0x1C00, {0x00, 0x00, 0x1C, 0x00, 0x00}, 1089, 2500},
    {"unnamed model at 0x7FC00", 0x1F, 0x7FC00, {0x00, 0x00, 0xFC, 0x07, 0x00}, 1089, 2500},
    {"Mike at 0x600", 0x20, 0x600, {0x00, 0x00, 0x06, 0x00, 0x00}, 577, 2500},
    {"EEPROM writer piece at 256 on a 128-byte board", 0x1B, 256, {0x00, 0x00, 0x01}, 131, 0},
    {"reboot, short", 0x1B, REBOOT_ADDRESS, {0x00, 0xFF, 0xFF}, 131, 0},
    {"reboot, Max Bravo", 0x1C, REBOOT_ADDRESS, {0x00, 0xFF, 0xFF}, 259, 0},
    {"reboot, long", 0x1D, REBOOT_ADDRESS, {0x00, 0xFF, 0xFF, 0xFF, 0x00}, 1089, 2500},
    {"update trigger, Kilo", 0x1D, UPDATE_TRIGGER_ADDRESS, {0x00, 0x91, 0x3C, 0x7B, 0x5A}, 1089, 2500},
    {"update trigger, Mike", 0x20, UPDATE_TRIGGER_ADDRESS, {0x00, 0x91, 0x3C, 0x7B, 0x5A}, 577, 2500},
};

struct BlockReports : ::testing::TestWithParam<ReportRow> {};

TEST_P(BlockReports, HeaderThenExactlyOneBlock)
{
    const ReportRow& row = GetParam();
    BootloaderDevice device = device_with_usage(row.usage);
    int block = device_block_size(&device);
    std::vector<uint8_t> data = numbered(static_cast<size_t>(block), row.address);
    BlockReport report;
    build_block_report(&device, row.address, data.data(), &report);

    // Stops here on a mismatch, because the ranges below are cut out by this length.
    ASSERT_EQ(report.length, row.length);
    EXPECT_EQ(report.retry_budget_ms, row.budget);
    // A header of three bytes is followed directly by data; one of five is padded up to byte 64.
    size_t data_at = row.header.size() == 3 ? 3 : 65;
    EXPECT_EQ(report.length, static_cast<int>(data_at) + block);
    EXPECT_EQ(std::vector<uint8_t>(report.bytes, report.bytes + row.header.size()), row.header);
    // Compares 60 padding bytes for a long header and two empty ranges for a short one.
    EXPECT_EQ(std::vector<uint8_t>(report.bytes + row.header.size(), report.bytes + data_at),
              std::vector<uint8_t>(data_at - row.header.size(), 0x00));
    EXPECT_EQ(std::vector<uint8_t>(report.bytes + data_at, report.bytes + report.length), data);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockReports, ::testing::ValuesIn(report_rows), NamedBy<&ReportRow::what>());

TEST(BlockReport, EepromWriterPieceCarriesItsBufferBytes)
{
    BootloaderDevice bravo = device_with_usage(0x1B);
    std::vector<uint8_t> writer = numbered(1024);
    BlockReport report;
    build_block_report(&bravo, 256, writer.data() + 256, &report);
    ASSERT_EQ(report.length, 131);
    EXPECT_EQ(report.bytes[3], writer[256]);
    // Byte 130 is the last of the block: 130 - 3 = 127, and 256 + 127 = 383.
    EXPECT_EQ(report.bytes[130], writer[383]);
}

TEST(BlockReport, RebootWithZeroDataIsAllZeroAfterTheAddress)
{
    static const uint8_t zeros[1024] = {};
    BootloaderDevice kilo = device_with_usage(0x1D);
    BlockReport report;
    build_block_report(&kilo, REBOOT_ADDRESS, zeros, &report);
    ASSERT_EQ(report.length, 1089);
    int nonzero = 0;
    for (int i = 5; i < report.length; ++i) nonzero += report.bytes[i] != 0;
    EXPECT_EQ(nonzero, 0);
}

TEST(BlockReport, NoModelGivesAnEmptyReport)
{
    static const uint8_t zeros[1024] = {};
    BootloaderDevice foreign = device_with_usage(0x22);
    const BootloaderDevice* devices[] = {nullptr, &foreign};
    for (const BootloaderDevice* device : devices) {
        BlockReport report;
        // Set to 99 beforehand, so that a call which leaves the report untouched fails the test.
        report.length = 99;
        report.retry_budget_ms = 99;
        build_block_report(device, 0, zeros, &report);
        EXPECT_EQ(report.length, 0);
        EXPECT_EQ(report.retry_budget_ms, 0);
    }
}

TEST(BlockReport, TriggerDiffersFromRebootInEveryAddressByte)
{
    // The table rows above show the two addresses as 0x5A7B3C91 and 0x00FFFFFF; the pairs compared
    // are 91/FF, 3C/FF, 7B/FF and 5A/00.
    for (int shift = 0; shift < 32; shift += 8)
        EXPECT_NE((UPDATE_TRIGGER_ADDRESS >> shift) & 0xFF, (REBOOT_ADDRESS >> shift) & 0xFF) << shift;
}

}  // namespace
