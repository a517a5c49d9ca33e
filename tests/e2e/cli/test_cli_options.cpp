// zintra_cli's command line as people and scripts use it: help and version,
// quiet and combined options, the progress lines, --dry-run, --serial, and
// the JSON events that name their board.
#include "cli_test.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace e2e {
namespace {

const ModelRow lima{"lima", 0x40000, 1024, false};
const ModelRow kilo{"kilo", 0x20000, 1024, false};
const ModelRow bravo{"bravo", 0x7E00, 128, true};
const ModelRow mike{"mike", 0xF800, 512, false};

// Help and version go to standard output with status 0, whatever else the
// command line holds, and no board is opened for them.
TEST_F(CliTest, HelpAndVersionTouchNoBoard)
{
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    const std::string file = write_image("any.hex", sparse_image(lima, 0x10));
    const int opens = vboard::board_state(id).opens;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, "usage: zintra_cli"},
        {{"-h"}, "usage: zintra_cli"},
        {{"-vh", file}, "usage: zintra_cli"},
        {{"--version"}, "zintra_cli 1.21\n"},
        {{"--all", "--version", file}, "zintra_cli 1.21\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(vboard::board_state(id).opens, opens) << "a board was opened";
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

// Plain lines name the share actually written as each quarter is passed:
// of three blocks, one is 33%, two are 66%.
TEST_F(CliTest, ProgressLinesGiveTheRealShare)
{
    Image image;
    image.fill(0, 3 * 1024, 0x5A);
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    CliRun r = run({"--no-wait", write_image("three.hex", image)});
    EXPECT_EQ(r.status, 0);
    const std::string where = location_of(id) + ": ";
    EXPECT_NE(
        r.out.find(where + "33% (1 of 3 blocks)\n" + where + "66% (2 of 3 blocks)\n" + where + "written, 3 blocks\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("25%"), std::string::npos) << r.out;
}

// -q prints nothing but errors; one-letter options combine, and a group
// with a letter that is no option is refused naming it.
TEST_F(CliTest, QuietAndCombinedShortOptions)
{
    Image large;
    large.put(0, {0xFF, 0xCF});
    large.fill(0x7E00, 64, 0x24);  // beyond a Bravo
    const std::string file = write_image("large.hex", large);
    int id = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(id, 0);

    CliRun r = run({"-qy", "--no-wait", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 10000));
    EXPECT_GT(vboard::board_state(id).accepted_reports, 0);

    // The same board back in its bootloader: -vy writes and logs.
    vboard::board_remove(id);
    boards.clear();
    id = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(id, 0);
    r = run({"-vy", "--no-wait", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("user accepted file too large"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("rebooted"), std::string::npos) << r.out;

    // Quiet, with an error: only the error, on standard error.
    r = run({"-q", "--no-wait", "--board", "9-9", file});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no board in bootloader mode at 9-9"), std::string::npos) << r.err;

    // Quiet JSON: the error and the exit event, nothing else.
    r = run({"-q", "--json", "--no-wait", "--board", "9-9", file});
    EXPECT_EQ(r.status, 4);
    ASSERT_EQ(r.events.size(), 2u) << r.out;
    EXPECT_EQ(r.events[0]["event"], "error");
    EXPECT_EQ(r.events[1]["event"], "exit");

    r = run({"-vz", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option -z (in -vz)"), std::string::npos) << r.err;
}

// --dry-run checks the file against each board and says what it would
// write, the EEPROM data and the bootloader update included; the boards get
// nothing and stay in their bootloader.  A file for another board is
// refused as it would be otherwise.
TEST_F(CliTest, DryRunChecksAndWritesNothing)
{
    const std::string base = std::string(ZINTRA_DEMO_DIR) + "/blink_atmega32u4";
    ASSERT_TRUE(copy_file(base + ".hex", dir + "blink.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", dir + "blink.elf"));
    const size_t eeprom = read_file(base + ".eep.bin").size();
    ASSERT_GT(eeprom, 0u);
    int avr = add_board("bravo");
    int arm = add_board("lima");
    ASSERT_GT(avr, 0);
    ASSERT_GT(arm, 0);
    Image image;
    ASSERT_TRUE(read_hex(base + ".hex", &image));
    int blocks = 0;
    for (uint32_t a = 0; a < 0x7E00; a += 128) blocks += image.block_has_data(a, 128) ? 1 : 0;

    CliRun r = run({"--json", "--dry-run", "--no-wait", "--board", location_of(avr), dir + "blink.hex"});
    EXPECT_EQ(r.status, 0);
    std::vector<JsonEvent> would = r.named("would_write", location_of(avr));
    ASSERT_EQ(would.size(), 1u) << r.out;
    EXPECT_EQ(would[0]["blocks"], std::to_string(blocks));
    EXPECT_EQ(would[0]["eeprom_bytes"], std::to_string(eeprom));
    EXPECT_EQ(would[0].count("bootloader_update"), 0u);
    EXPECT_TRUE(r.named("block").empty());

    r = run({"--dry-run", "--no-wait", "--board", location_of(arm), dir + "blink.hex"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("compiled for Zintra Bravo"), std::string::npos) << r.err;

    // An outdated Kilo would get its new bootloader first.
    int old = add_board("kilo,version=1.01");
    ASSERT_GT(old, 0);
    r = run({"--dry-run", "--no-wait", "--board", location_of(old), write_image("k.hex", sparse_image(kilo, 3))});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(location_of(old) + ": would write 4 blocks, after updating its bootloader to 1.02"),
              std::string::npos)
        << r.out;
    for (int id : {avr, arm, old}) {
        vboard::BoardState st = vboard::board_state(id);
        EXPECT_EQ(st.accepted_reports, 0) << location_of(id);
        EXPECT_EQ(st.mode, vboard::Mode::bootloader) << location_of(id);
    }
    EXPECT_EQ(vboard::board_state(old).version, 101);
}

// --serial finds a running board by its USB serial number (as --list shows
// it), sends only it into its bootloader and writes it there, found by its
// location; an unknown number is said so.
TEST_F(CliTest, SerialPicksTheRunningBoardAndFollowsIt)
{
    int first = add_board("lima,start=running");
    int second = add_board("lima,start=running,run=hid");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    CliRun r = run({"--json", "--list"});
    std::vector<JsonEvent> listed = r.named("listed", location_of(second));
    ASSERT_EQ(listed.size(), 1u) << r.out;
    const std::string serial = listed[0]["serial_number"];
    ASSERT_FALSE(serial.empty()) << r.out;
    ASSERT_NE(r.named("listed", location_of(first)).at(0)["serial_number"], serial);
    r = run({"--list"});
    EXPECT_NE(r.out.find("serial " + serial), std::string::npos) << r.out;

    const Image image = sparse_image(lima, 0x61);
    const std::string file = write_image("serial.hex", image);
    r = run({"--json", "--reboot-first", "--no-wait", "--serial", serial, file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.named("rebooted", location_of(second)).size(), 1u) << r.out;
    expect_written(second, image, lima.block_size);
    vboard::BoardState other = vboard::board_state(first);
    EXPECT_EQ(other.mode, vboard::Mode::running);
    EXPECT_TRUE(std::none_of(other.events.begin(), other.events.end(),
                             [](const std::string& e) { return e.compare(0, 19, "entering bootloader") == 0; }));

    r = run({"--no-wait", "--serial", "NO-SUCH-1", file});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("no board with USB serial number NO-SUCH-1"), std::string::npos) << r.err;
    r = run({"--serial", serial, "--board", location_of(first), file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--board and --serial exclude each other"), std::string::npos) << r.err;
}

// The notes about one board carry its location as a field, not only in
// their text: the request to enter the bootloader, the outdated bootloader,
// the data beyond the board written with --yes.
TEST_F(CliTest, NotesAboutABoardCarryItsLocation)
{
    int running = add_board("lima,start=running,run=hid");
    ASSERT_GT(running, 0);
    Image image;
    image.fill(0, 2048, 0x4E);
    CliRun r = run({"--json", "--reboot-first", "--no-wait", write_image("r.hex", image)});
    EXPECT_EQ(r.status, 0);
    auto has_note = [](const CliRun& run, const std::string& where, const std::string& words) {
        for (const JsonEvent& e : run.named("note", where))
            if (e.at("text").find(words) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has_note(r, location_of(running), "asked to enter its bootloader")) << r.out;

    int old = add_board("mike,version=1.01,update_ms=300");
    ASSERT_GT(old, 0);
    r = run({"--json", "--no-wait", "--board", location_of(old), write_image("m.hex", sparse_image(mike, 2))});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_note(r, location_of(old), "its bootloader is outdated")) << r.out;

    Image large;
    large.put(0, {0xFF, 0xCF});
    large.fill(0x7E00, 64, 0x24);
    int small = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(small, 0);
    r = run({"--json", "--yes", "--no-wait", "--board", location_of(small), write_image("l.hex", large)});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_note(r, location_of(small), "data beyond the board")) << r.out;
}

}  // namespace
}  // namespace e2e
