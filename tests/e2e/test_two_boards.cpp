// Two boards in bootloader mode at once, the first one taken away by a
// detour: the EEPROM writer on an AVR model, the bootloader update on the
// updatable models.  Only the board that left may be taken up again; the
// other waits its turn and is then programmed after checks of its own.
#include "loader_test.h"

#include <algorithm>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

int count_events(const vboard::BoardState& st, const std::string& word)
{
    return static_cast<int>(std::count_if(st.events.begin(), st.events.end(),
                                          [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; }));
}

struct DetourCase {
    const char* name;
    const char* board;  // both boards
    int block_size;
    const char* demo_mcu;  // the demo program with EEPROM data, or nullptr for a sparse image
    int code_size;
};

void PrintTo(const DetourCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoBoardsTest : public LoaderTest, public ::testing::WithParamInterface<DetourCase> {};

TEST_P(TwoBoardsTest, DetourTakesUpOnlyTheBoardThatLeft)
{
    const DetourCase c = GetParam();
    Image image;
    std::string eeprom;
    if (c.demo_mcu != nullptr) {
        const std::string base = std::string(ZINTRA_DEMO_DIR) + "/blink_" + c.demo_mcu;
        ASSERT_TRUE(copy_file(base + ".hex", loader.work_dir + "blink.hex"));
        ASSERT_TRUE(copy_file(base + ".elf", loader.work_dir + "blink.elf"));
        eeprom = read_file(base + ".eep.bin");
        ASSERT_FALSE(eeprom.empty());
        ASSERT_TRUE(read_hex(base + ".hex", &image));
        ASSERT_EQ(loader.use_file(client, "blink.hex"), "Ok");
    } else {
        image = sparse_image(ModelRow{c.board, c.code_size, c.block_size, false}, 0x4D);
        use_image("sketch.hex", image);
    }
    int first = add_board(c.board);
    ASSERT_GT(first, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    int second = add_board(c.board);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(vboard::wait_mode(second, vboard::Mode::bootloader, 5000));
    ASSERT_EQ(client.command("auto:on"), "Ok");

    for (int id : {first, second}) {
        EXPECT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 60000)) << "board " << id << " was not programmed";
    }
    Status s =
        expect_status([](const Status& st) { return st.number("state") == 0; }, 10000, "the operations did not end");
    EXPECT_EQ(s.number("auto"), 1) << "automatic mode went off";
    EXPECT_EQ(s.number("online_count"), 2) << "a detour's return counts as no arrival";
    EXPECT_EQ(s.number("offline_count"), 0);
    EXPECT_TRUE(loader.dialogs().empty()) << loader.dialogs().front().text;
    for (int id : {first, second}) {
        SCOPED_TRACE(id == first ? "first board" : "second board");
        vboard::BoardState st = vboard::board_state(id);
        EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, c.block_size, -1), "");
        EXPECT_EQ(count_events(st, "refused"), 0);
        if (c.demo_mcu != nullptr) {
            ASSERT_GE(st.eeprom.size(), eeprom.size());
            EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), st.eeprom.begin(), [](char a, uint8_t b) {
                return static_cast<uint8_t>(a) == b;
            })) << "the EEPROM does not hold the ELF's EEPROM data";
        } else {
            EXPECT_EQ(st.version, 102);
            EXPECT_EQ(count_events(st, "update trigger"), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Detours, TwoBoardsTest,
    ::testing::Values(DetourCase{"EepromWriter", "bravo,avr_cycles=200000", 128, "atmega32u4", 0x7E00},
                      DetourCase{"KiloUpdate", "kilo,version=1.01,update_ms=300", 1024, nullptr, 0x20000},
                      DetourCase{"MikeUpdate", "mike,version=1.01,update_ms=300", 512, nullptr, 0xF800}),
    NamedBy<&DetourCase::name>());

}  // namespace
}  // namespace e2e
