// zintra_cli writing boards: every model, EEPROM data, the bootloader
// update, several boards at once, and picking one of several.
#include "cli_test.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

std::string avr_quick(const ModelRow& model)
{
    return std::string(model.name) + (model.avr ? ",avr_cycles=200000" : "");
}

// Each model in turn, written and rebooted; the flash equals the image block
// by block, every block with data written once and no other.
TEST_F(CliTest, WritesEveryModelBlockByBlock)
{
    uint8_t seed = 0x21;
    for (const ModelRow& model : model_rows()) {
        SCOPED_TRACE(model.name);
        const Image image = sparse_image(model, seed++);
        const std::string file = write_image(std::string(model.name) + ".hex", image);
        int id = add_board(avr_quick(model));
        ASSERT_GT(id, 0);
        CliRun r = run({"--no-wait", file});
        EXPECT_EQ(r.status, 0);
        expect_written(id, image, model.block_size);
        EXPECT_NE(r.out.find(location_of(id) + ": rebooted"), std::string::npos) << r.out;
        vboard::board_remove(id);
        boards.clear();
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

class CliEepromTest : public CliTest, public ::testing::WithParamInterface<EepromCase> {};

// The ELF beside the HEX file carries EEPROM data: it reaches the board's
// EEPROM byte for byte, and the program is written after it.
TEST_P(CliEepromTest, WritesTheEepromDataOfTheElf)
{
    const EepromCase c = GetParam();
    const std::string base = std::string(ZINTRA_DEMO_DIR) + "/blink_" + c.mcu;
    ASSERT_TRUE(copy_file(base + ".hex", dir + "blink.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", dir + "blink.elf"));
    const std::string eeprom = read_file(base + ".eep.bin");
    ASSERT_FALSE(eeprom.empty());
    Image image;
    ASSERT_TRUE(read_hex(base + ".hex", &image));
    int id = add_board(std::string(c.model) + ",avr_cycles=200000");
    ASSERT_GT(id, 0);

    CliRun r = run({"--json", "--no-wait", dir + "blink.hex"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.json_ok) << r.out;
    EXPECT_EQ(r.named("eeprom", location_of(id)).size(), 1u);
    vboard::BoardState st = vboard::board_state(id);
    ASSERT_GE(st.eeprom.size(), eeprom.size());
    for (size_t i = 0; i < st.eeprom.size(); i++) {
        const uint8_t want = i < eeprom.size() ? static_cast<uint8_t>(eeprom[i]) : 0xFF;
        ASSERT_EQ(st.eeprom[i], want) << "EEPROM byte " << i;
    }
    // The writer used the first blocks before the program replaced them.
    expect_written(id, image, st.block_size, -1);
}

INSTANTIATE_TEST_SUITE_P(AvrBoards, CliEepromTest,
                         ::testing::Values(EepromCase{"bravo", "atmega32u4"}, EepromCase{"alpha", "at90usb162"}),
                         NamedBy<&EepromCase::model>());

class CliUpdateTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

// An outdated Kilo or Mike gets the new bootloader first, then the program,
// in one run.
TEST_P(CliUpdateTest, UpdatesAnOutdatedBootloaderThenWrites)
{
    const ModelRow& model = *std::find_if(model_rows().begin(), model_rows().end(),
                                          [&](const ModelRow& m) { return std::string(m.name) == GetParam(); });
    const Image image = sparse_image(model, 0x66);
    const std::string file = write_image("update.hex", image);
    int id = add_board(std::string(model.name) + ",version=1.01,update_ms=300");
    ASSERT_GT(id, 0);
    CliRun r = run({"--json", "--no-wait", file});
    EXPECT_EQ(r.status, 0);
    std::vector<JsonEvent> updated = r.named("bootloader_updated", location_of(id));
    ASSERT_EQ(updated.size(), 1u) << r.out;
    EXPECT_EQ(updated[0]["version"], "1.02");
    EXPECT_EQ(vboard::board_state(id).version, 102);
    // The updater's blocks went first; only the program's own are compared.
    expect_written(id, image, model.block_size, -1);
}

INSTANTIATE_TEST_SUITE_P(Updatable, CliUpdateTest, ::testing::Values("kilo", "mike"), NamedByText());

// Three boards of different models at once: each gets exactly its image,
// and every board's events carry its own location.
TEST_F(CliTest, AllWritesThreeModelsAtOnce)
{
    const char* names[] = {"lima", "mike", "bravo"};
    // One file for all three: data that fits the smallest of them.
    Image image;
    image.fill(0, 200, 0x35);
    image.put(0, {0xFF, 0xCF});
    image.fill(0x4000, 1024, 0x36);
    image.fill(0x7000, 300, 0x37);
    const std::string file = write_image("all.hex", image);
    std::vector<int> ids;
    for (const char* name : names) ids.push_back(add_board(std::string(name) + ",slow_ms=5,avr_cycles=200000"));
    for (int id : ids) ASSERT_GT(id, 0);

    CliRun r = run({"--json", "--all", "--no-wait", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.json_ok) << r.out;
    for (int id : ids) {
        const std::string where = location_of(id);
        SCOPED_TRACE(where);
        EXPECT_EQ(r.named("found", where).size(), 1u);
        EXPECT_EQ(r.named("rebooted", where).size(), 1u);
        std::vector<JsonEvent> blocks = r.named("block", where);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back()["count"], blocks.back()["total"]);
        expect_written(id, image, vboard::board_state(id).block_size);
    }
    std::vector<JsonEvent> exits = r.named("exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["status"], "0");
}

// Of two boards of one model, --board writes only the one named, and leaves
// the other untouched.
TEST_F(CliTest, BoardWritesOnlyTheOneNamed)
{
    int first = add_board("bravo");
    int second = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const ModelRow bravo{"bravo", 0x7E00, 128, true};
    const Image image = sparse_image(bravo, 0x44);
    CliRun r = run({"--no-wait", "--board", location_of(second), write_image("pick.hex", image)});
    EXPECT_EQ(r.status, 0);
    expect_written(second, image, bravo.block_size);
    vboard::BoardState other = vboard::board_state(first);
    EXPECT_EQ(other.accepted_reports, 0);
    EXPECT_EQ(other.mode, vboard::Mode::bootloader);
}

// --board also takes the device node that --list shows.
TEST_F(CliTest, BoardTakesTheDeviceNodeThatListShows)
{
    int first = add_board("lima");
    int second = add_board("lima");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const ModelRow lima{"lima", 0x40000, 1024, false};
    const std::string node = vboard::board_state(second).hidraw;
    CliRun listed = run({"--json", "--list"});
    ASSERT_EQ(listed.status, 0);
    std::vector<JsonEvent> rows = listed.named("listed", location_of(second));
    ASSERT_EQ(rows.size(), 1u) << listed.out;
    ASSERT_EQ(rows[0]["node"], node);

    const Image image = sparse_image(lima, 0x3B);
    CliRun r = run({"--no-wait", "--board", node, write_image("node.hex", image)});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_written(second, image, lima.block_size);
    EXPECT_EQ(vboard::board_state(first).accepted_reports, 0);

    // A node that is no board in bootloader mode is not some other board.
    r = run({"--no-wait", "--board", "/dev/hidraw9", dir + "node.hex"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(vboard::board_state(first).accepted_reports, 0);
}

// A board plugged in while the program waits is written.
TEST_F(CliTest, WaitsForABoardToArrive)
{
    const ModelRow lima{"lima", 0x40000, 1024, false};
    const Image image = sparse_image(lima, 0x52);
    const std::string file = write_image("wait.hex", image);
    int id = -1;
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        id = add_board("lima");
    });
    CliRun r = run({"--timeout", "30", file});
    plug.join();
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(id, 0);
    expect_written(id, image, lima.block_size);
    EXPECT_NE(r.out.find("waiting for a board"), std::string::npos) << r.out;
    // Plain lines for a pipe: the quarters, then the end.
    const std::string where = location_of(id) + ": ";
    size_t quarter = r.out.find(where + "25% (1 of 4 blocks)\n" + where + "50% (2 of 4 blocks)\n" + where +
                                "75% (3 of 4 blocks)\n" + where + "written, 4 blocks\n");
    EXPECT_NE(quarter, std::string::npos) << r.out;
}

// --no-reboot leaves the written board in its bootloader.
TEST_F(CliTest, NoRebootLeavesTheBoardInItsBootloader)
{
    int id = add_board("kilo");
    ASSERT_GT(id, 0);
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    const Image image = sparse_image(kilo, 0x19);
    CliRun r = run({"--json", "--no-wait", "--no-reboot", write_image("stay.hex", image)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.named("written").size(), 1u);
    EXPECT_TRUE(r.named("rebooted").empty());
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.mode, vboard::Mode::bootloader);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, kilo.block_size), "");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

bool entered_bootloader(const vboard::BoardState& st)
{
    return std::any_of(st.events.begin(), st.events.end(),
                       [](const std::string& e) { return e.compare(0, 19, "entering bootloader") == 0; });
}

// A running board, serial or HID, is asked to enter its bootloader and is
// then written, as zintra_reboot would have it.
TEST_F(CliTest, RebootFirstSendsARunningBoardIntoItsBootloader)
{
    const ModelRow bravo{"bravo", 0x7E00, 128, true};
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    struct Case {
        const char* description;
        const ModelRow* model;
        const char* request;
    };
    const Case cases[] = {
        {"bravo,start=running,avr_cycles=200000", &bravo, "entering bootloader: 134 baud"},
        {"kilo,start=running,run=hid", &kilo, "entering bootloader: feature report"},
        // Its firmware looks at the rate now and then: the request must stand.
        {"bravo,start=running,avr_cycles=200000,baud_hold_ms=10", &bravo, "entering bootloader: 134 baud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const Image image = sparse_image(*c.model, 0x48);
        int id = add_board(c.description);
        ASSERT_GT(id, 0);
        CliRun r = run({"--reboot-first", "--no-wait", write_image("first.hex", image)});
        EXPECT_EQ(r.status, 0);
        vboard::BoardState st = vboard::board_state(id);
        EXPECT_NE(std::find(st.events.begin(), st.events.end(), c.request), st.events.end());
        expect_written(id, image, c.model->block_size);
        vboard::board_remove(id);
        boards.clear();
    }
}

// Of two running boards, --board asks only the one named; with --all every
// running board is asked, and written with the one already waiting.
TEST_F(CliTest, RebootFirstAsksTheBoardsSelected)
{
    const ModelRow lima{"lima", 0x40000, 1024, false};
    Image image;
    image.fill(0, 3000, 0x5D);
    const std::string file = write_image("asked.hex", image);
    int first = add_board("lima,start=running");
    int second = add_board("lima,start=running,run=hid");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    CliRun r = run({"--reboot-first", "--no-wait", "--board", location_of(second), file});
    EXPECT_EQ(r.status, 0);
    expect_written(second, image, lima.block_size);
    EXPECT_FALSE(entered_bootloader(vboard::board_state(first))) << "the other board was asked too";
    ASSERT_TRUE(vboard::wait_mode(second, vboard::Mode::running, 10000));

    int waiting = add_board("mike");
    ASSERT_GT(waiting, 0);
    r = run({"--json", "--reboot-first", "--all", "--no-wait", file});
    EXPECT_EQ(r.status, 0);
    for (int id : {first, second, waiting}) {
        EXPECT_EQ(r.named("rebooted", location_of(id)).size(), 1u) << location_of(id) << "\n" << r.out;
        expect_written(id, image, vboard::board_state(id).block_size, -1);
    }
}

}  // namespace
}  // namespace e2e
