// zintra_cli refusing and failing: each with its message and exit status,
// and nothing written where nothing may be.
#include "cli_test.h"
#include "tests/device/fake_udisks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

const ModelRow lima{"lima", 0x40000, 1024, false};
const ModelRow bravo{"bravo", 0x7E00, 128, true};

// Pulled out after five blocks: the run fails, and says which block.
TEST_F(CliTest, BoardUnpluggedMidWriteFailsNamingTheBlock)
{
    int id = add_board("lima,vanish_after=5");
    ASSERT_GT(id, 0);
    Image image;
    image.fill(0, 10 * 1024, 0x71);
    CliRun r = run({"--json", "--no-wait", write_image("gone.hex", image)});
    EXPECT_EQ(r.status, 1);
    std::vector<JsonEvent> errors = r.named("error", location_of(id));
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0]["message"].find("image block 5 (address 0x1400)"), std::string::npos) << errors[0]["message"];
    EXPECT_NE(errors[0]["message"].find("the board has gone"), std::string::npos) << errors[0]["message"];
    EXPECT_EQ(r.named("block", location_of(id)).size(), 5u);
    EXPECT_TRUE(r.named("rebooted").empty());

    // The same in plain lines, on standard error.
    vboard::board_remove(id);
    boards.clear();
    id = add_board("lima,vanish_after=5");
    ASSERT_GT(id, 0);
    r = run({"--no-wait", dir + "gone.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(location_of(id) + ": image block 5 (address 0x1400) was not written"), std::string::npos)
        << r.err;
}

// An ELF beside the HEX file says it was built for a Bravo: a Lima gets
// nothing, with or without --yes.
TEST_F(CliTest, FileForAnotherBoardWritesNothing)
{
    const std::string base = std::string(ZINTRA_FIXTURE_DIR) + "/avr_atmega32u4";
    ASSERT_TRUE(copy_file(base + ".hex", dir + "sketch.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", dir + "sketch.elf"));
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "--yes" : "without --yes");
        std::vector<std::string> args = {"--no-wait", dir + "sketch.hex"};
        if (yes) args.insert(args.begin(), "--yes");
        CliRun r = run(args);
        EXPECT_EQ(r.status, 5);
        EXPECT_NE(r.err.find("compiled for Zintra Bravo (ATMEGA32U4), but this board is Zintra Lima (MK20DX256)"),
                  std::string::npos)
            << r.err;
        vboard::BoardState st = vboard::board_state(id);
        EXPECT_EQ(st.accepted_reports, 0);
        EXPECT_EQ(st.mode, vboard::Mode::bootloader);
    }
}

// Data beyond a Bravo's 32256 bytes: refused without --yes; with it, what
// fits is written and the rest left out.
TEST_F(CliTest, FileTooLargeNeedsYesAndThenWritesWhatFits)
{
    Image image;
    image.put(0, {0xFF, 0xCF});
    image.fill(0x100, 100, 0x23);
    image.fill(0x7E00, 64, 0x24);  // the first byte beyond the chip
    const std::string file = write_image("large.hex", image);
    int id = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(id, 0);

    CliRun r = run({"--no-wait", file});
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find("beyond the board's 32256 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);

    r = run({"--no-wait", "--yes", file});
    EXPECT_EQ(r.status, 0);
    Image fits = image;
    for (uint32_t a = 0x7E00; a < 0x40000; a++) fits.present[a] = false, fits.data[a] = 0xFF;
    expect_written(id, fits, bravo.block_size);
}

// Nothing to write to, the file unreadable, the command line wrong: each
// has its own status, and nothing is written.
TEST_F(CliTest, EachRefusalHasItsOwnStatus)
{
    const std::string file = write_image("ok.hex", sparse_image(lima, 0x11));
    ASSERT_TRUE(write_file(dir + "broken.hex", ":10000000FFFF\n"));
    // One byte over the reader's limit, with no end-of-file record in it.
    ASSERT_TRUE(write_file(dir + "huge.hex", std::string(32u * 1024 * 1024 + 1, '\n')));
    // Exactly the limit: read, and refused for what it holds.
    ASSERT_TRUE(write_file(dir + "limit.hex", std::string(32u * 1024 * 1024, '\n')));
    // The first lines of a whole image, as a copy cut short leaves them:
    // valid records, just not all of them, and no end record.
    Image whole;
    whole.fill(0, 134 * 1024, 0x6C);
    const std::string text = hex_text(whole);
    size_t cut_at = 0;
    for (int line = 0; line < 3000; line++) cut_at = text.find('\n', cut_at) + 1;
    ASSERT_LT(cut_at, text.size());
    ASSERT_TRUE(write_file(dir + "cut.hex", text.substr(0, cut_at)));
    ASSERT_TRUE(write_file(dir + "empty.hex", ""));
    ASSERT_TRUE(write_file(dir + "end-only.hex", ":00000001FF\n"));
    EXPECT_EQ(run({"--no-wait", file}).status, 4) << "no board at all";
    EXPECT_EQ(run({"--timeout", "1", file}).status, 4) << "no board within the time";
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // on standard error
    };
    const Case cases[] = {
        {{"--no-wait", "--board", "9-9", file}, 4, "no board in bootloader mode at 9-9"},
        {{"--no-wait", dir + "broken.hex"}, 3, "\"" + dir + "broken.hex\" is not valid Intel HEX"},
        {{"--no-wait", dir + "missing.hex"}, 3, "cannot read \"" + dir + "missing.hex\": no such file"},
        {{"--no-wait", dir}, 3, "cannot read \"" + dir + "\": not a regular file (a folder)"},
        {{"--no-wait", dir + "huge.hex"}, 3, "\"" + dir + "huge.hex\" is over 32 MiB"},
        {{"--no-wait", dir + "limit.hex"}, 3, "\"" + dir + "limit.hex\" is not valid Intel HEX"},
        {{"--watch", "--all", file}, 2, "--all does not combine"},
        {{"--watch", "--no-wait", file}, 2, "--no-wait does not combine"},
        {{"--count", "0", "--watch", file}, 2, "--count needs a number"},
        {{"--no-wait", dir + "cut.hex"}, 3, "\"" + dir + "cut.hex\" has no end-of-file record: it may be incomplete"},
        {{"--no-wait", dir + "empty.hex"}, 3, "\"" + dir + "empty.hex\" holds no data"},
        {{"--no-wait", dir + "end-only.hex"}, 3, "\"" + dir + "end-only.hex\" holds no data"},
        {{"--no-wait"}, 2, "no HEX file given"},
        {{"--all", "--board", location_of(id), file}, 2, "exclude each other"},
        {{"--list", file}, 2, "--list takes no"},
        {{"--frobnicate", file}, 2, "unknown option --frobnicate"},
        {{"--timeout", "soon", file}, 2, "--timeout needs"},
        {{"--no-wait", file, file}, 2, "only one file"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& a : c.args) words += a + " ";
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << words;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << words << ": " << r.err;
        // With --json the reason and the status come as events, whatever went wrong.
        std::vector<std::string> json_args = {"--json"};
        json_args.insert(json_args.end(), c.args.begin(), c.args.end());
        r = run(json_args);
        EXPECT_EQ(r.status, c.status) << "--json " << words;
        EXPECT_TRUE(r.json_ok) << "--json " << words << r.out;
        std::vector<JsonEvent> errors = r.named("error");
        EXPECT_EQ(errors.size(), 1u) << "--json " << words << r.out;
        if (!errors.empty()) {
            EXPECT_NE(errors[0]["message"].find(c.says), std::string::npos) << r.out;
        }
        ASSERT_FALSE(r.events.empty()) << "--json " << words;
        EXPECT_EQ(r.events.back()["event"], "exit") << "--json " << words << r.out;
        EXPECT_EQ(r.events.back()["status"], std::to_string(c.status)) << "--json " << words << r.out;
    }
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

// A board another program holds (as the Loader does, with its shared lock)
// is not written behind its back: the run says so, and the other boards of
// an --all run are written all the same.
TEST_F(CliTest, BoardOpenElsewhereIsNotWritten)
{
    int held = add_board("lima");
    int free_board = add_board("kilo");
    ASSERT_GT(held, 0);
    ASSERT_GT(free_board, 0);
    int fd = open(vboard::board_state(held).hidraw.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    const std::string file = write_image("held.hex", sparse_image(kilo, 0x3A));

    CliRun r = run({"--no-wait", "--board", location_of(held), file});
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find("open in another program"), std::string::npos) << r.err;
    EXPECT_EQ(vboard::board_state(held).accepted_reports, 0);

    r = run({"--json", "--list"});
    EXPECT_EQ(r.status, 0);
    std::vector<JsonEvent> listed = r.named("listed", location_of(held));
    ASSERT_EQ(listed.size(), 1u) << r.out;
    EXPECT_EQ(listed[0]["in_use"], "true");
    EXPECT_EQ(listed[0]["model"], "Zintra Lima (MK20DX256)");

    r = run({"--json", "--all", "--no-wait", file});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.named("rebooted", location_of(free_board)).size(), 1u) << r.out;
    EXPECT_EQ(vboard::board_state(held).accepted_reports, 0);
    close(fd);
}

// Without --board the run takes a board it may write: one that another
// program (a Loader) holds is passed over when a free one is there.
TEST_F(CliTest, WithoutBoardAFreeBoardIsTakenBeforeOneHeldElsewhere)
{
    int held = add_board("lima");
    int free_board = add_board("kilo");
    ASSERT_GT(held, 0);
    ASSERT_GT(free_board, 0);
    int fd = open(vboard::board_state(held).hidraw.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    const Image image = sparse_image(kilo, 0x3B);
    const std::string file = write_image("free.hex", image);

    CliRun r = run({"--json", "--no-wait", file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.named("error").size(), 0u) << r.out;
    EXPECT_EQ(r.named("rebooted", location_of(free_board)).size(), 1u) << r.out;
    EXPECT_EQ(vboard::board_state(held).accepted_reports, 0);
    expect_written(free_board, image, kilo.block_size);
    close(fd);
}

// --reboot-first with a board waiting that another program holds: that
// board is no reason to leave the running one alone.
TEST_F(CliTest, RebootFirstAsksTheRunningBoardWhenTheWaitingOneIsHeldElsewhere)
{
    int held = add_board("lima");
    int running = add_board("lima,start=running");
    ASSERT_GT(held, 0);
    ASSERT_GT(running, 0);
    int fd = open(vboard::board_state(held).hidraw.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    const Image image = sparse_image(lima, 0x3C);
    const std::string file = write_image("asked.hex", image);

    CliRun r = run({"--json", "--reboot-first", "--no-wait", file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.named("rebooted", location_of(running)).size(), 1u) << r.out;
    expect_written(running, image, lima.block_size);
    EXPECT_EQ(vboard::board_state(held).accepted_reports, 0);
    close(fd);
}

// A board in bootloader mode that this user may not open (no udev rule) is
// listed as such, and a run that would write it says why it cannot instead
// of waiting for a board to appear.
TEST_F(CliTest, ABoardThisUserMayNotOpenIsListedAndTheRunSaysWhy)
{
    int id = add_board("bravo,noaccess=1");
    ASSERT_GT(id, 0);
    CliRun r = run({"--json", "--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.json_ok) << r.out;
    std::vector<JsonEvent> listed = r.named("listed", location_of(id));
    ASSERT_EQ(listed.size(), 1u) << r.out;
    EXPECT_EQ(listed[0]["mode"], "bootloader");
    EXPECT_EQ(listed[0]["no_access"], "true");
    r = run({"--list"});
    EXPECT_NE(r.out.find(location_of(id)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no permission"), std::string::npos) << r.out;

    const std::string file = write_image("blink.hex", sparse_image(bravo, 0x21));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-wait", file}, std::vector<std::string>{"--timeout", "60", file}}) {
        r = run(args);
        EXPECT_EQ(r.status, 4) << args[0];
        EXPECT_NE(r.err.find("no permission to open the board"), std::string::npos) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);
}

// --list shows boards in both modes with what it knows of them; --json
// gives the same as objects.
TEST_F(CliTest, ListShowsBootloaderAndRunningBoards)
{
    int boot = add_board("mike,version=1.01");
    int serial = add_board("bravo,start=running");
    int hid = add_board("kilo,start=running,run=hid");
    ASSERT_GT(boot, 0);
    ASSERT_GT(serial, 0);
    ASSERT_GT(hid, 0);
    CliRun r = run({"--json", "--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.json_ok) << r.out;
    std::vector<JsonEvent> b = r.named("listed", location_of(boot));
    ASSERT_EQ(b.size(), 1u) << r.out;
    EXPECT_EQ(b[0]["mode"], "bootloader");
    EXPECT_EQ(b[0]["model"], "Zintra Mike (MKL26Z64)");
    EXPECT_EQ(b[0]["version"], "1.01");
    EXPECT_EQ(b[0]["node"], vboard::board_state(boot).hidraw);
    std::vector<JsonEvent> s = r.named("listed", location_of(serial));
    ASSERT_EQ(s.size(), 1u) << r.out;
    EXPECT_EQ(s[0]["mode"], "running");
    EXPECT_EQ(s[0]["node"], vboard::board_state(serial).tty);
    std::vector<JsonEvent> h = r.named("listed", location_of(hid));
    ASSERT_EQ(h.size(), 1u) << r.out;
    EXPECT_EQ(h[0]["product"], "hid 16c0:0482");

    r = run({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(location_of(boot) + "  bootloader  Zintra Mike (MKL26Z64)  bootloader 1.01"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Of three boards written at once, one is pulled out mid-write: the run
// fails and names that board's block, and the other two are written whole.
TEST_F(CliTest, AllWithOneBoardUnpluggedWritesTheOthers)
{
    Image image;
    image.fill(0, 8 * 1024, 0x3C);
    const std::string file = write_image("three.hex", image);
    int first = add_board("kilo,slow_ms=5");
    int failing = add_board("lima,vanish_after=3,slow_ms=5");
    int third = add_board("lima,slow_ms=5");
    ASSERT_GT(first, 0);
    ASSERT_GT(failing, 0);
    ASSERT_GT(third, 0);
    CliRun r = run({"--json", "--all", "--no-wait", file});
    EXPECT_EQ(r.status, 1);
    std::vector<JsonEvent> errors = r.named("error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["location"], location_of(failing));
    EXPECT_NE(errors[0]["message"].find("image block 3 (address 0xC00)"), std::string::npos) << errors[0]["message"];
    for (int id : {first, third}) {
        EXPECT_EQ(r.named("rebooted", location_of(id)).size(), 1u) << location_of(id);
        expect_written(id, image, 1024);
    }
}

// A running HID board with a USB disk: the disk's lines come as notes, so
// that the output stays one JSON object a line.
TEST_F(CliTest, RebootFirstOfADiskBoardKeepsTheOutputJson)
{
    FakeUdisks udisks;
    ASSERT_TRUE(udisks.ok());
    udisks.add_block("sda", true, true);
    ASSERT_TRUE(udisks.serve());
    extra_env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + udisks.address());
    int id = add_board("kilo,start=running,run=hid,run_pid=0x0484,disk=1");
    ASSERT_GT(id, 0);
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    const Image image = sparse_image(kilo, 0x0D);
    CliRun r = run({"--json", "--reboot-first", "--no-wait", write_image("disk.hex", image)});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.json_ok) << r.out;
    bool disk_note = false;
    for (const JsonEvent& e : r.named("note"))
        disk_note = disk_note || e.at("text").find("USB Disk") != std::string::npos;
    EXPECT_TRUE(disk_note) << r.out;
    EXPECT_EQ(udisks.unmount_calls(), std::vector<std::string>{"sda"});
    expect_written(id, image, kilo.block_size);
}

// The D-Bus library is loaded only when a disk is to be released.  Where it
// cannot be loaded (a file by its name that is no library, or a library
// without its calls), the user learns why the disk was not released, and
// the board is still asked, written and rebooted.
TEST_F(CliTest, RebootFirstOfADiskBoardWithoutAUsableDbusLibrarySaysWhy)
{
    struct Case {
        const char* name;
        const char* library;  // copied in as libdbus-1.so.3; nullptr: an empty file
        const char* reason;   // what the note says of it
    };
    const Case cases[] = {
        {"empty file", nullptr, "file too short"},
        {"library without its calls", ZINTRA_LIBRARY_WITHOUT_CALLS, "has no dbus_"},
    };
    const ModelRow kilo{"kilo", 0x20000, 1024, false};
    const Image image = sparse_image(kilo, 0x0E);
    const std::string file = write_image("nodbus.hex", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string libraries = dir + c.name + "/";
        ASSERT_EQ(mkdir(libraries.c_str(), 0755), 0);
        const std::string copy = libraries + "libdbus-1.so.3";
        ASSERT_TRUE(c.library ? copy_file(c.library, copy) : write_file(copy, ""));
        FakeUdisks udisks;
        ASSERT_TRUE(udisks.ok());
        udisks.add_block("sda", true, true);
        ASSERT_TRUE(udisks.serve());
        extra_env = {"DBUS_SYSTEM_BUS_ADDRESS=" + udisks.address(), "LD_LIBRARY_PATH=" + libraries};
        int id = add_board("kilo,start=running,run=hid,run_pid=0x0484,disk=1");
        ASSERT_GT(id, 0);
        CliRun r = run({"--json", "--reboot-first", "--no-wait", file});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.json_ok) << r.out;
        std::string refusal;
        for (const JsonEvent& e : r.named("note"))
            if (e.at("text").find("Unable to safely remove USB Disk") != std::string::npos) refusal = e.at("text");
        EXPECT_NE(refusal.find("libdbus-1.so.3"), std::string::npos) << r.out;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        EXPECT_TRUE(udisks.unmount_calls().empty());
        EXPECT_TRUE(udisks.mounted("sda"));
        expect_written(id, image, kilo.block_size);
        vboard::board_remove(id);
        boards.clear();
    }
}

}  // namespace
}  // namespace e2e
