#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bootloader/bootloader_device.h"
#include "firmware/board_models.h"
#include "platform/settings_store.h"
#include "tests/support/attached_board.h"

namespace {

struct BoardModels : ::testing::Test, AttachedBoard {
    void SetUp() override { attach_set_up(); }
    void TearDown() override { attach_tear_down(); }
    void attach(uint16_t usage, int version = 101)
    {
        board.version = version;
        AttachedBoard::attach(usage);
    }
};

struct ModelRow {
    uint16_t usage;
    int32_t code_size;
    int32_t block_size;
    const char* name;
};

const ModelRow model_rows[] = {
    {0x19, 0x3E00, 128, "Zintra Alpha (AT90USB162)"}, {0x1A, 0xFC00, 256, "Zintra Max Alpha (AT90USB646)"},
    {0x1B, 0x7E00, 128, "Zintra Bravo (ATMEGA32U4)"}, {0x1C, 0x1FC00, 256, "Zintra Max Bravo (AT90USB1286)"},
    {0x1D, 0x20000, 1024, "Zintra Kilo (MK20DX128)"}, {0x1E, 0x40000, 1024, "Zintra Lima (MK20DX256)"},
    {0x1F, 0x80000, 1024, "Unknown board"},           {0x20, 0xF800, 512, "Zintra Mike (MKL26Z64)"},
    {0x21, 0x40000, 1024, "Zintra Lima (MK20DX256)"},  // same model as 0x1E
};

TEST_F(BoardModels, EveryUsageMapsToItsRow)
{
    for (const ModelRow& row : model_rows) {
        SCOPED_TRACE(row.usage);
        const BoardModel& model = board_model_table[row.usage - BOARD_FIRST_USAGE];
        EXPECT_EQ(model.usage, row.usage);
        attach(row.usage);
        EXPECT_EQ(device_code_size(&board), row.code_size);
        EXPECT_EQ(device_block_size(&board), row.block_size);
        EXPECT_STREQ(board_name(device_code_size(&board)), row.name);
        EXPECT_EQ(current_block_size(attached), row.block_size);
        EXPECT_EQ(current_code_size(attached), row.code_size);
    }
}

TEST_F(BoardModels, NamesAreKeyedOnCodeSize)
{
    const struct {
        int32_t code_size;
        const char* name;
    } rows[] = {
        {0x40000, "Zintra Lima (MK20DX256)"},
        {0xF800, "Zintra Mike (MKL26Z64)"},
        {0x80000, "Unknown board"},
        {12345, "Unknown board"},
        {0, "Unknown board"},
        {-1, "Unknown board"},
        {INT32_MIN, "Unknown board"},
    };
    for (const auto& row : rows) EXPECT_STREQ(board_name(row.code_size), row.name) << row.code_size;
}

// A new model is one row of the table: these are the rules a row must keep
// for the code that reads it (report layout, EEPROM writer, ELF check).
TEST_F(BoardModels, EveryRowIsConsistentWithTheRulesItsReadersRelyOn)
{
    for (int i = 0; i < BOARD_MODEL_COUNT; ++i) {
        const BoardModel& model = board_model_table[i];
        SCOPED_TRACE(model.usage);
        EXPECT_EQ(model.usage, BOARD_FIRST_USAGE + i);
        ASSERT_GT(model.block_size, 0);
        EXPECT_EQ(model.code_size % model.block_size, 0);
        if (model.elf.arch == ElfArch::arm) {
            EXPECT_EQ(model.header, ReportHeader::long_address);  // 32-bit flash addresses
            EXPECT_EQ(model.eeprom_boot_word, 0);                 // the writer is an AVR routine
        } else {
            // The writer jumps to the bootloader, which sits right after the code.
            EXPECT_EQ(model.eeprom_boot_word, model.code_size / 2);
            EXPECT_EQ(model.header, model.code_size > 0xFFFF ? ReportHeader::short_pages : ReportHeader::short_bytes);
        }
        // Rows that share a code size are one model; different models never
        // share an ELF signature, or the ELF check could not tell them apart.
        for (int j = 0; j < i; ++j) {
            const BoardModel& earlier = board_model_table[j];
            bool same_signature = earlier.elf.arch == model.elf.arch && earlier.elf.stack == model.elf.stack &&
                                  earlier.elf.avr_vectors == model.elf.avr_vectors;
            EXPECT_EQ(same_signature, earlier.code_size == model.code_size) << "row of usage " << earlier.usage;
        }
        EXPECT_EQ(board_model_of_code_size(model.code_size)->code_size, model.code_size);
    }
}

TEST_F(BoardModels, NoDeviceOrForeignUsageGivesMinusOne)
{
    EXPECT_EQ(device_code_size(nullptr), -1);
    EXPECT_EQ(device_block_size(nullptr), -1);
    EXPECT_EQ(device_version(nullptr), -1);
    EXPECT_EQ(current_block_size(attached), -1);
    for (uint16_t usage : {0x00, 0x18, 0x22, 0xFFFF}) {
        SCOPED_TRACE(usage);
        BootloaderDevice foreign;
        foreign.usage = usage;
        foreign.version = 130;
        EXPECT_EQ(device_code_size(&foreign), -1);
        EXPECT_EQ(device_block_size(&foreign), -1);
        EXPECT_EQ(device_version(&foreign), 130);  // recorded at open, whatever the usage
    }
}

TEST_F(BoardModels, VersionIsTheRecordedOne)
{
    attach(0x1D, 101);
    EXPECT_EQ(device_version(attached), 101);
    attach(0x1D, 102);
    EXPECT_EQ(device_version(attached), 102);
}

TEST_F(BoardModels, FirstRunWithoutBoardStoresTheDefaultOnce)
{
    EXPECT_EQ(current_code_size(attached), 64512);
    EXPECT_EQ(store.read_int("code_size", -7), 64512);
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(store.writes_unflushed, 0);

    EXPECT_EQ(current_code_size(attached), 64512);
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(store.flushes, 1);
}

TEST_F(BoardModels, InvalidStoredSizeIsReplacedByTheDefault)
{
    long rows[] = {0, -1, -64512, LONG_MIN};
    for (long stored : rows) {
        SCOPED_TRACE(stored);
        MemorySettingsStore fresh;
        settings_store = &fresh;
        forget_remembered_code_size();
        fresh.write_int("code_size", stored);
        fresh.writes = 0;
        EXPECT_EQ(current_code_size(attached), 64512);
        EXPECT_EQ(fresh.read_int("code_size", -7), 64512);
        EXPECT_EQ(fresh.writes, 1);
        EXPECT_EQ(fresh.writes_unflushed, 0);
        settings_store = &store;
    }
}

TEST_F(BoardModels, StoredSizeBeyondTheSizeTypeIsInvalid)
{
    if (sizeof(long) <= sizeof(int32_t)) GTEST_SKIP() << "long holds no value beyond int32 here";
    // Summed in long long: where long has 32 bits (Windows) the test is skipped, but the sum must still compile.
    long too_big =
        static_cast<long>(static_cast<long long>(INT32_MAX) + 1 + 0x7E00);  // would truncate to a plausible size
    store.write_int("code_size", too_big);
    EXPECT_EQ(current_code_size(attached), 64512);
    EXPECT_EQ(store.read_int("code_size", -7), 64512);
}

TEST_F(BoardModels, StoredSizeIsUsedWithoutWriting)
{
    store.write_int("code_size", 32256);
    store.writes = 0;
    EXPECT_EQ(current_code_size(attached), 32256);
    EXPECT_EQ(current_code_size(attached), 32256);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.flushes, 0);
    // A positive value that is no model's size is still what was last stored.
    MemorySettingsStore odd;
    odd.write_int("code_size", 12345);
    settings_store = &odd;
    forget_remembered_code_size();
    EXPECT_EQ(current_code_size(attached), 12345);
}

TEST_F(BoardModels, NewBoardRewritesTheSettingOncePerChange)
{
    attach(0x1B);  // Bravo
    EXPECT_EQ(current_code_size(attached), 32256);
    EXPECT_EQ(store.read_int("code_size", -7), 32256);
    EXPECT_EQ(store.writes, 1);

    attach(0x1E);  // Lima
    EXPECT_EQ(current_code_size(attached), 262144);
    EXPECT_EQ(store.read_int("code_size", -7), 262144);
    EXPECT_EQ(store.writes, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(current_code_size(attached), 262144);
    attach(0x21);  // the same model under its second usage
    EXPECT_EQ(current_code_size(attached), 262144);
    EXPECT_EQ(store.writes, 2);
    EXPECT_EQ(store.flushes, 2);
    EXPECT_EQ(store.writes_unflushed, 0);

    // Unplugged: the last board is remembered without asking the store.
    attached = nullptr;
    store.write_int("code_size", 15872);
    EXPECT_EQ(current_code_size(attached), 262144);
}

TEST_F(BoardModels, FirstBoardIsWrittenEvenWhenTheSettingAlreadyMatches)
{
    // The remembered size starts unknown, so the first board seen is stored.
    store.write_int("code_size", 63488);
    store.writes = 0;
    attach(0x20);
    EXPECT_EQ(current_code_size(attached), 63488);
    EXPECT_EQ(store.writes, 1);
    EXPECT_EQ(current_code_size(attached), 63488);
    EXPECT_EQ(store.writes, 1);
}

TEST_F(BoardModels, BoardWithForeignUsageFallsBackToRememberedSize)
{
    store.write_int("code_size", 0x20000);
    BootloaderDevice foreign;
    foreign.usage = 0x22;
    attached = &foreign;
    EXPECT_EQ(current_code_size(attached), 0x20000);
    EXPECT_EQ(current_block_size(attached), -1);
}

TEST_F(BoardModels, WorksWithoutAnInstalledStore)
{
    settings_store = nullptr;
    EXPECT_EQ(current_code_size(attached), 64512);
    attach(0x19);
    EXPECT_EQ(current_code_size(attached), 15872);
}

}  // namespace
