// zintra_cli on a build server or a production line: running boards asked
// in turn, --watch and --count, signals mid-write, and files from standard
// input or as ELF files.
#include "cli_test.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <signal.h>
#include <thread>

namespace e2e {
namespace {

const ModelRow lima{"lima", 0x40000, 1024, false};
const ModelRow kilo{"kilo", 0x20000, 1024, false};
const ModelRow bravo{"bravo", 0x7E00, 128, true};

// A serial port of the family whose program ignores the request comes
// first; the HID board after it is asked next and written.  With only the
// deaf one the run ends asking for the button.
TEST_F(CliTest, RebootFirstAsksTheNextBoardWhenOneDoesNotReact)
{
    int deaf = add_board("tty,vid=0x16c0,pid=0x0483");
    int hid = add_board("kilo,start=running,run=hid");
    ASSERT_GT(deaf, 0);
    ASSERT_GT(hid, 0);
    const Image image = sparse_image(kilo, 0x27);
    const std::string file = write_image("turn.hex", image);
    CliRun r = run({"--json", "--reboot-first", "--no-wait", file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.named("rebooted", location_of(hid)).size(), 1u) << r.out;
    expect_written(hid, image, kilo.block_size);
    bool moved_on = false;
    for (const JsonEvent& e : r.named("note", location_of(deaf)))
        moved_on = moved_on || e.at("text").find("did not enter its bootloader; asking the next") != std::string::npos;
    EXPECT_TRUE(moved_on) << r.out;

    vboard::board_remove(hid);
    r = run({"--reboot-first", "--no-wait", file});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("no board entered its bootloader; press its button"), std::string::npos) << r.out;
}

struct SignalCase {
    int number;
    const char* name;
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

class CliSignalTest : public CliTest, public ::testing::WithParamInterface<SignalCase> {};

// A signal mid-write: the block in flight is finished, no other follows,
// the board's state is said, the exit event is written and the status is
// 128 + the signal's number.
TEST_P(CliSignalTest, EndsAfterTheBlockInFlight)
{
    const SignalCase c = GetParam();
    Image image;
    image.fill(0, 60 * 1024, 0x39);
    int id = add_board("lima,slow_ms=40");
    ASSERT_GT(id, 0);
    pid_t pid = start({"--json", "--no-wait", write_image("slow.hex", image)});
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.accepted_reports >= 3; }, 30000));
    kill(pid, c.number);
    CliRun r = finish(pid);
    EXPECT_EQ(r.status, 128 + c.number);
    EXPECT_TRUE(r.json_ok) << r.out;
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back()["event"], "exit") << r.out;
    EXPECT_EQ(r.events.back()["status"], std::to_string(128 + c.number));
    EXPECT_EQ(r.events.back()["signal"], std::to_string(c.number));
    std::vector<JsonEvent> stopped = r.named("interrupted", location_of(id));
    ASSERT_EQ(stopped.size(), 1u) << r.out;
    const size_t blocks = r.named("block", location_of(id)).size();
    EXPECT_NE(stopped[0]["text"].find("interrupted at block " + std::to_string(blocks) +
                                      " of 60; still in its "
                                      "bootloader, run again to finish"),
              std::string::npos)
        << stopped[0]["text"];
    // Nothing more reaches the board after the program has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vboard::BoardState st = vboard::board_state(id);
    EXPECT_EQ(st.mode, vboard::Mode::bootloader);
    EXPECT_EQ(static_cast<size_t>(st.accepted_reports), blocks);
    EXPECT_LT(blocks, 60u);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<SignalCase>& row) { return std::string(row.param.name); });

// A signal while an outdated Kilo installs its new bootloader: the program
// ends at once without waiting for it, and says to leave the board plugged
// in; the board comes back with the new bootloader on its own.
TEST_F(CliTest, SignalDuringTheBootloaderUpdateSaysToLeaveTheBoardAlone)
{
    int id = add_board("kilo,version=1.01,update_ms=4000");
    ASSERT_GT(id, 0);
    pid_t pid = start({"--json", "--no-wait", write_image("upd.hex", sparse_image(kilo, 0x2D))});
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::absent, 30000)) << "the update never began";
    kill(pid, SIGINT);
    CliRun r = finish(pid, 20000);
    EXPECT_EQ(r.status, 130);
    std::vector<JsonEvent> stopped = r.named("interrupted", location_of(id));
    ASSERT_EQ(stopped.size(), 1u) << r.out;
    EXPECT_NE(stopped[0]["text"].find("installs its new bootloader; leave it plugged in"), std::string::npos)
        << stopped[0]["text"];
    EXPECT_TRUE(r.named("block").empty()) << "no block of the program may follow";
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::bootloader, 30000));
    EXPECT_EQ(vboard::board_state(id).version, 102);
}

// On a terminal the progress bar's line is ended before the shell's prompt
// comes back, and the board's state is said on standard error.
TEST_F(CliTest, SignalOnATerminalClosesTheBarLine)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::string screen;
    // Drained all along, so that the program never waits for the terminal.
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, static_cast<size_t>(n));
        }
    });
    Image image;
    image.fill(0, 60 * 1024, 0x3A);
    int id = add_board("lima,slow_ms=40");
    ASSERT_GT(id, 0);
    pid_t pid = start({"--no-wait", write_image("bar.hex", image)}, "", slave);
    close(slave);
    ASSERT_TRUE(vboard::wait_for(
        id, [](const vboard::BoardState& st) { return st.accepted_reports >= 3; }, 30000));
    kill(pid, SIGINT);
    CliRun r = finish(pid);
    reader.join();  // the last writer has gone: the read ends
    close(master);
    EXPECT_EQ(r.status, 130);
    EXPECT_NE(screen.find(location_of(id) + " ["), std::string::npos) << "no bar was drawn: " << screen;
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), '\n') << "the bar's line was left open: " << screen;
    EXPECT_NE(r.err.find(location_of(id) + ": interrupted at block"), std::string::npos) << r.err;
}

// A signal while waiting for a board, in plain lines: no board touched, the
// status says which signal.
TEST_F(CliTest, SignalWhileWaitingEndsAtOnce)
{
    pid_t pid = start({write_image("wait.hex", sparse_image(lima, 1))});
    for (int i = 0; i < 300 && !output_has("waiting for a board"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGINT);
    CliRun r = finish(pid, 20000);
    EXPECT_EQ(r.status, 130);
}

// --watch writes each board as it arrives and reports it; --count ends it,
// with the tally.
TEST_F(CliTest, WatchWritesEachBoardThatArrives)
{
    const Image image = sparse_image(lima, 0x70);
    const std::string file = write_image("station.hex", image);
    std::vector<int> ids;
    ids.push_back(add_board("lima"));
    std::thread plug([&] {
        for (int i = 0; i < 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            ids.push_back(add_board("lima"));
        }
    });
    CliRun r = run({"--json", "--watch", "--count", "3", file});
    plug.join();
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(ids.size(), 3u);
    for (int id : ids) {
        SCOPED_TRACE(location_of(id));
        std::vector<JsonEvent> done = r.named("finished", location_of(id));
        ASSERT_EQ(done.size(), 1u) << r.out;
        EXPECT_EQ(done[0]["outcome"], "rebooted");
        EXPECT_EQ(done[0]["model"], "Zintra Lima (MK20DX256)");
        EXPECT_EQ(done[0]["status"], "0");
        expect_written(id, image, lima.block_size);
    }
    std::vector<JsonEvent> tally = r.named("tally");
    ASSERT_EQ(tally.size(), 1u) << r.out;
    EXPECT_EQ(tally[0]["written"], "3");
    EXPECT_EQ(tally[0]["failed"], "0");
}

// A board back in its bootloader within a second of its reboot is reported
// and not written again; a board refused for its model makes the worst
// outcome; in plain lines each board gets its line.
TEST_F(CliTest, WatchKeepsTheRebootTooSoonRuleAndEndsWithTheWorstOutcome)
{
    const Image image = sparse_image(lima, 0x71);
    const std::string file = write_image("loop.hex", image);
    int looping = add_board("lima,after_reboot=bootloader,back_ms=150");
    ASSERT_GT(looping, 0);
    CliRun r = run({"--json", "--watch", "--count", "2", "--timeout", "5", file});
    EXPECT_EQ(r.status, 1) << r.out;
    std::vector<JsonEvent> errors = r.named("error", location_of(looping));
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0]["message"].find("within a second of its reboot; not written again"), std::string::npos);
    std::vector<JsonEvent> tally = r.named("tally");
    ASSERT_EQ(tally.size(), 1u) << r.out;
    EXPECT_EQ(tally[0]["written"], "1");
    EXPECT_EQ(tally[0]["too_soon"], "1");
    vboard::BoardState st = vboard::board_state(looping);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, lima.block_size), "") << "written more than once";
    vboard::board_remove(looping);
    boards.clear();

    const std::string base = std::string(ZINTRA_FIXTURE_DIR) + "/avr_atmega32u4";
    ASSERT_TRUE(copy_file(base + ".hex", dir + "sketch.hex"));
    ASSERT_TRUE(copy_file(base + ".elf", dir + "sketch.elf"));
    int wrong = add_board("lima");
    int right = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(wrong, 0);
    ASSERT_GT(right, 0);
    r = run({"--watch", "--count", "2", dir + "sketch.hex"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(location_of(wrong) + ": Zintra Lima (MK20DX256): refused, built for another board in"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(location_of(right) + ": Zintra Bravo (ATMEGA32U4): written and rebooted in"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 written, 1 failed, 0 back too soon"), std::string::npos) << r.out;
    EXPECT_EQ(vboard::board_state(wrong).accepted_reports, 0);
}

// A signal ends an idle watch with its tally and the signal's status.
TEST_F(CliTest, WatchEndsOnSignalWithItsTally)
{
    pid_t pid = start({"--json", "--watch", write_image("idle.hex", sparse_image(lima, 2))});
    for (int i = 0; i < 300 && !output_has("watching for boards"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGTERM);
    CliRun r = finish(pid, 20000);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.named("tally").size(), 1u) << r.out;
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back()["event"], "exit");
}

// The station's systemd unit: its command line, as systemd runs it, writes
// a board that arrives and gives JSON; its stop signal ends the run with a
// status the unit counts as a success.
TEST_F(CliTest, TheStationUnitRunsAWatch)
{
    const std::string unit = read_file(std::string(ZINTRA_SOURCE_DIR) + "/packaging/zintra-station.service");
    size_t exec = unit.find("\nExecStart=zintra_cli ");
    ASSERT_NE(exec, std::string::npos) << unit;
    std::string line = unit.substr(exec + 22, unit.find('\n', exec + 1) - exec - 22);
    const Image image = sparse_image(lima, 0x74);
    const std::string file = write_image("station.hex", image);
    std::vector<std::string> args;
    for (size_t p = 0; p < line.size();) {
        size_t end = line.find(' ', p);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(p, end - p);
        args.push_back(word == "${ZINTRA_STATION_FILE}" ? file : word);
        p = end + 1;
    }
    EXPECT_EQ(args, (std::vector<std::string>{"--watch", "--json", file}));
    ASSERT_NE(unit.find("\nKillSignal=SIGTERM\n"), std::string::npos);
    ASSERT_NE(unit.find("\nSuccessExitStatus=129 130 143\n"), std::string::npos);

    int id = add_board("lima");
    ASSERT_GT(id, 0);
    pid_t pid = start(args);
    ASSERT_TRUE(vboard::wait_mode(id, vboard::Mode::running, 30000));
    for (int i = 0; i < 300 && !output_has("\"finished\""); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGTERM);
    CliRun r = finish(pid, 20000);
    EXPECT_EQ(r.status, 143);
    EXPECT_TRUE(r.json_ok) << r.out;
    EXPECT_EQ(r.named("finished", location_of(id)).size(), 1u) << r.out;
    expect_written(id, image, lima.block_size);
}

// --all --count N waits until N boards are there and writes them at once;
// with fewer when the time runs out, nothing is written.
TEST_F(CliTest, AllCountWaitsForThatManyBoards)
{
    const Image image = sparse_image(lima, 0x72);
    const std::string file = write_image("gang.hex", image);
    int first = add_board("lima");
    ASSERT_GT(first, 0);
    CliRun r = run({"--all", "--count", "2", "--timeout", "2", file});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("fewer than 2 boards"), std::string::npos) << r.err;
    EXPECT_EQ(vboard::board_state(first).accepted_reports, 0);

    int second = -1;
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        second = add_board("lima");
    });
    r = run({"--json", "--all", "--count", "2", "--timeout", "60", file});
    plug.join();
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_GT(second, 0);
    for (int id : {first, second}) expect_written(id, image, lima.block_size);
    r = run({"--count", "2", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--count needs --watch or --all"), std::string::npos) << r.err;
}

// "-" reads the HEX text from standard input; what is not HEX there is
// refused as standard input.
TEST_F(CliTest, StandardInputGivesTheHexFile)
{
    const Image image = sparse_image(lima, 0x73);
    const std::string file = write_image("piped.hex", image);
    ASSERT_TRUE(write_file(dir + "junk.txt", "hello\n"));
    int id = add_board("lima");
    ASSERT_GT(id, 0);
    CliRun r = finish(start({"--no-wait", "--json", "--board", location_of(id), "--no-reboot", "-"}, dir + "junk.txt"));
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(r.named("error").size(), 1u) << r.out;
    EXPECT_EQ(r.named("error")[0]["message"], "standard input is not valid Intel HEX (-v names the line)");
    EXPECT_EQ(vboard::board_state(id).accepted_reports, 0);

    r = finish(start({"--no-wait", "-"}, file));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_written(id, image, lima.block_size);
    r = run({"--watch", "-"});
    EXPECT_EQ(r.status, 2);
}

// An ELF file given itself (by its header: here named .bin) is written from
// its loadable segments, with its EEPROM data, and checked against the board
// as its HEX file would be.
TEST_F(CliTest, AnElfFileIsWrittenFromItsSegments)
{
    const std::string base = std::string(ZINTRA_DEMO_DIR) + "/blink_atmega32u4";
    ASSERT_TRUE(copy_file(base + ".elf", dir + "firmware.bin"));
    const std::string eeprom = read_file(base + ".eep.bin");
    Image image;
    ASSERT_TRUE(read_hex(base + ".hex", &image));
    int wrong = add_board("lima");
    int id = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(wrong, 0);
    ASSERT_GT(id, 0);
    CliRun r = run({"--no-wait", "--board", location_of(wrong), dir + "firmware.bin"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("compiled for Zintra Bravo"), std::string::npos) << r.err;
    EXPECT_EQ(vboard::board_state(wrong).accepted_reports, 0);

    r = run({"--json", "--no-wait", "--board", location_of(id), dir + "firmware.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.named("eeprom", location_of(id)).size(), 1u) << r.out;
    vboard::BoardState st = vboard::board_state(id);
    ASSERT_GE(st.eeprom.size(), eeprom.size());
    for (size_t i = 0; i < eeprom.size(); i++) ASSERT_EQ(st.eeprom[i], static_cast<uint8_t>(eeprom[i])) << i;
    expect_written(id, image, bravo.block_size, -1);

    // The same from standard input, told by its header there too.
    int piped = add_board("bravo,avr_cycles=200000");
    ASSERT_GT(piped, 0);
    r = finish(start({"--no-wait", "--board", location_of(piped), "-"}, dir + "firmware.bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_written(piped, image, bravo.block_size, -1);

    // A truncated ELF file is refused as one.
    ASSERT_TRUE(write_file(dir + "cut.elf", read_file(base + ".elf").substr(0, 40)));
    r = run({"--no-wait", dir + "cut.elf"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("is not an ELF file that can be written"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
