// Programming every model, and EEPROM data from the ELF beside the HEX.
#include "loader_test.h"

#include <algorithm>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

bool has_event(const vboard::BoardState& st, const std::string& word)
{
    return std::any_of(st.events.begin(), st.events.end(),
                       [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; });
}

// One Loader programs the nine models one after the other; each board's
// flash must equal its image block by block, and the boards that the Loader
// itself rebooted must not count as gone offline.
TEST_F(LoaderTest, ProgramsEveryModelBlockByBlock)
{
    unsigned online = 0;
    for (const ModelRow& model : model_rows()) {
        SCOPED_TRACE(model.name);
        const Image image = sparse_image(model, static_cast<uint8_t>(0x10 + online));
        const std::string file = std::string(model.name) + ".hex";
        use_image(file, image);
        int id = add_board(std::string(model.name) + (model.avr ? ",avr_cycles=200000" : ""));
        ASSERT_GT(id, 0);
        online++;
        Status s = expect_status([&](const Status& st) { return st.number("online_count") == int(online); }, 5000,
                                 "the board did not come online");
        EXPECT_EQ(s.number("online"), 1);
        EXPECT_EQ(s.number("code_size"), model.code_size);
        EXPECT_EQ(s.number("auto"), 0);
        EXPECT_EQ(s.text("file"), file);
        // Nothing is written until automatic mode is switched on.
        EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);

        ASSERT_EQ(client.command("auto:on"), "Ok");
        expect_programmed_and_rebooted(id);
        vboard::BoardState st = vboard::board_state(id);
        EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, model.block_size), "");
        EXPECT_FALSE(has_event(st, "refused")) << "a report was refused";
        EXPECT_TRUE(has_event(st, "reboot"));
        s = status();
        EXPECT_EQ(s.number("offline_count"), 0) << "a board the Loader rebooted counted as offline";
        EXPECT_EQ(s.number("auto"), 1);
        ASSERT_EQ(client.command("auto:off"), "Ok");
        vboard::board_unplug(id);
    }
}

struct EepromCase {
    const char* model;
    const char* mcu;
};

void PrintTo(const EepromCase& c, std::ostream* os)
{
    *os << c.model;
}

class EepromTest : public LoaderTest, public ::testing::WithParamInterface<EepromCase> {};

// The ELF beside the HEX carries EEPROM data: the Loader writes its EEPROM
// writer, runs it on the board, and then the program itself.
TEST_P(EepromTest, WritesEepromDataFromTheElf)
{
    const EepromCase c = GetParam();
    const std::string base = std::string(ZINTRA_DEMO_DIR) + "/blink_" + c.mcu;
    ASSERT_TRUE(copy_file(base + ".hex", loader.work_dir + "blink.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", loader.work_dir + "blink.elf"));
    const std::string eeprom = read_file(base + ".eep.bin");
    ASSERT_FALSE(eeprom.empty());
    Image image;
    ASSERT_TRUE(read_hex(base + ".hex", &image));

    ASSERT_EQ(loader.use_file(client, "blink.hex"), "Ok");
    int id = add_board(std::string(c.model) + ",avr_cycles=200000");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    // The writer's run takes the board away and back once before the program.
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.enumerations >= 3 && st.mode != vboard::Mode::bootloader; },
        30000))
        << "the board did not go through the EEPROM writer and the final reboot";
    expect_status([](const Status& s) { return s.number("state") == 0; }, 10000, "the operation did not end");

    vboard::BoardState st = vboard::board_state(id);
    ASSERT_GE(st.eeprom.size(), eeprom.size());
    for (size_t i = 0; i < st.eeprom.size(); i++) {
        const uint8_t want = i < eeprom.size() ? static_cast<uint8_t>(eeprom[i]) : 0xFF;
        ASSERT_EQ(st.eeprom[i], want) << "EEPROM byte " << i;
    }
    // The writer used the first blocks before the program replaced them; only
    // the program's own blocks can be compared.
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, st.block_size, -1), "");
    EXPECT_EQ(status().number("auto"), 1);
}

INSTANTIATE_TEST_SUITE_P(AvrBoards, EepromTest,
                         ::testing::Values(EepromCase{"bravo", "atmega32u4"}, EepromCase{"alpha", "at90usb162"}),
                         NamedBy<&EepromCase::model>());

// The toolchain fixtures carry 300 EEPROM bytes, more than one block of
// writer image.  Their program rewrites the EEPROM as soon as it runs, so
// the EEPROM is compared while the program's blocks are still being written
// (slowly, 40 ms each): after the writer ran, before the program's first run.
class LargeEepromTest : public LoaderTest, public ::testing::WithParamInterface<EepromCase> {};

TEST_P(LargeEepromTest, WritesEveryEepromByteBeforeTheProgram)
{
    const EepromCase c = GetParam();
    const std::string base = std::string(ZINTRA_FIXTURE_DIR) + "/avr_" + c.mcu + "_eeprom";
    ASSERT_TRUE(copy_file(base + ".hex", loader.work_dir + "sketch.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", loader.work_dir + "sketch.elf"));
    const std::string eeprom = read_file(base + ".eep.bin");
    ASSERT_EQ(eeprom.size(), 300u);
    Image image;
    ASSERT_TRUE(read_hex(base + ".hex", &image));
    ASSERT_EQ(loader.use_file(client, "sketch.hex"), "Ok");
    int id = add_board(std::string(c.model) + ",slow_ms=40");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    auto eeprom_written = [&](const vboard::BoardState& st) {
        if (st.eeprom.size() < eeprom.size()) return false;
        for (size_t i = 0; i < st.eeprom.size(); i++) {
            const uint8_t want = i < eeprom.size() ? static_cast<uint8_t>(eeprom[i]) : 0xFF;
            if (st.eeprom[i] != want) return false;
        }
        return true;
    };
    EXPECT_TRUE(vboard::wait_for(id, eeprom_written, 30000)) << "the EEPROM never held the ELF's EEPROM data";
    EXPECT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.mode != vboard::Mode::bootloader && st.enumerations >= 3; },
        60000))
        << "the program was not written and started";
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, st.block_size, -1), "");
}

INSTANTIATE_TEST_SUITE_P(AvrBoards, LargeEepromTest,
                         ::testing::Values(EepromCase{"bravo", "atmega32u4"}, EepromCase{"alpha", "at90usb162"}),
                         NamedBy<&EepromCase::model>());

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A Bravo build with EEPROM data, refused on an Alpha; then a plain HEX file
// without an ELF beside it.  The Alpha must get that file and nothing of the
// Bravo's EEPROM writer: no extra blocks, no EEPROM bytes, no detour.
TEST_F(LoaderTest, RefusedFilesEepromWriterNeverReachesTheNextFile)
{
    const std::string base = std::string(ZINTRA_FIXTURE_DIR) + "/avr_atmega32u4_eeprom";
    ASSERT_TRUE(copy_file(base + ".hex", loader.work_dir + "bravo.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", loader.work_dir + "bravo.elf"));
    ASSERT_EQ(loader.use_file(client, "bravo.hex"), "Ok");
    const ModelRow alpha = {"alpha", 0x3E00, 128, true};
    int id = add_board("alpha,avr_cycles=200000");
    ASSERT_GT(id, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    answer_box("File Compatibility Error", "Escape");
    ASSERT_EQ(status().number("auto"), 0);

    const Image image = sparse_image(alpha, 0x3C);
    use_image("plain.hex", image);
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_programmed_and_rebooted(id);
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, alpha.block_size), "");
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 5000));
    st = vboard::board_state(id);
    EXPECT_EQ(st.enumerations, 2) << "the board went through a detour before it ran the program";
    EXPECT_TRUE(std::all_of(st.eeprom.begin(), st.eeprom.end(), [](uint8_t b) { return b == 0xFF; }))
        << "EEPROM bytes of the refused file reached the board";
}

}  // namespace
}  // namespace e2e
