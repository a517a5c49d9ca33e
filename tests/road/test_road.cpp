// The whole road from the IDE with the real Loader on virtual boards:
// zintra_post_compile hands the file over, becomes zintra_reboot, the board
// enters its bootloader, the Loader programs it and reboots it.
#include "road_support.h"
#include "tests/device/fake_udisks.h"
#include "tests/e2e/loader_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include "tests/support/test_names.h"

namespace e2e {
namespace {

using road::RunResult;

bool has_event(const vboard::BoardState& st, const std::string& word)
{
    return std::any_of(st.events.begin(), st.events.end(),
                       [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; });
}

// Ends a process that is not our child (the Loader that post-compile
// started belongs to nobody once post-compile has ended).
void stop_process(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 300 && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// An image that fills the flash below the bootloader, for an operation that
// takes a while; an AVR loop at the start keeps the program running.
Image full_image(const ModelRow& model, uint8_t seed)
{
    Image image;
    image.fill(0, static_cast<uint32_t>(model.code_size) - 0x100, seed);
    image.put(0, {0xFF, 0xCF});
    return image;
}

ModelRow model_named(const std::string& name)
{
    for (const ModelRow& row : model_rows()) {
        if (name == row.name) return row;
    }
    return model_rows()[0];
}

// The IDE's side: the compiled file in a build folder, the tools folder.
class RoadTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        tools = temp.path() + "/tools";
        ASSERT_TRUE(road::make_tools_dir(tools));
        env = vboard::child_environment();
    }
    // Writes the image as sketch.hex in the Loader's work folder.
    void compile(const Image& image) { ASSERT_TRUE(write_file(loader.work_dir + "sketch.hex", hex_text(image))); }
    RunResult upload(bool reboot = true, int timeout_ms = 60000)
    {
        std::string dir = loader.work_dir.substr(0, loader.work_dir.size() - 1);
        std::vector<std::string> argv = {ZINTRA_POST_COMPILE_PATH, "-file=sketch", "-path=" + dir, "-tools=" + tools};
        if (reboot) argv.push_back("-reboot");
        return road::run_program(argv, env, timeout_ms);
    }
    // The board is running again and holds the image.
    void expect_running_with(int board, const Image& image)
    {
        EXPECT_TRUE(vboard::wait_mode(board, vboard::Mode::running, 20000)) << "the board did not run again";
        vboard::BoardState st = vboard::board_state(board);
        EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, st.block_size), "");
        EXPECT_FALSE(has_event(st, "refused")) << "a report was refused";
    }
    road::TempDir temp;
    std::string tools;
    std::vector<std::string> env;
};

struct RunningBoard {
    const char* name;
    const char* description;  // a running board of the model
    const char* model;
    bool serial;
};

void PrintTo(const RunningBoard& b, std::ostream* os)
{
    *os << b.name;
}

class RoadBoardTest : public RoadTest, public ::testing::WithParamInterface<RunningBoard> {};

// Every product a running board presents: asked, rebooted, programmed, running.
TEST_P(RoadBoardTest, IsRebootedProgrammedAndRunsTheNewProgram)
{
    const RunningBoard& b = GetParam();
    int board = add_board(b.description);
    ASSERT_GT(board, 0);
    const Image image = sparse_image(model_named(b.model), 0x31);
    compile(image);
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    expect_running_with(board, image);
    vboard::BoardState st = vboard::board_state(board);
    if (b.serial) {
        EXPECT_TRUE(has_event(st, "entering bootloader: 134 baud"));
        // The port's rate was put back as it was.
        EXPECT_EQ(st.termios_bauds, (std::vector<int>{134, 9600}));
    } else {
        EXPECT_TRUE(has_event(st, "feature reboot guard"));
        EXPECT_TRUE(has_event(st, "entering bootloader: feature report"));
    }
    Status s = status();
    EXPECT_EQ(s.number("auto"), 1);
    EXPECT_EQ(s.text("file"), "sketch.hex");
}

INSTANTIATE_TEST_SUITE_P(
    Products, RoadBoardTest,
    // The serial boards leave the bus a while after the request, so that
    // the port's restore reaches them; one sees the rate only if it stands.
    ::testing::Values(RunningBoard{"serial_0483", "bravo,start=running,avr_cycles=200000,baud_hold_ms=10,leave_ms=1000",
                                   "bravo", true},
                      RunningBoard{"serial_0487", "lima,start=running,run_pid=0x0487,leave_ms=1000", "lima", true},
                      RunningBoard{"hid_0482", "kilo,start=running,run=hid", "kilo", false},
                      RunningBoard{"hid_0485", "lima,start=running,run=hid,run_pid=0x0485", "lima", false},
                      RunningBoard{"hid_0486", "mike,start=running,run=hid,run_pid=0x0486", "mike", false},
                      RunningBoard{"hid_0488", "maxbravo,start=running,run=hid,run_pid=0x0488,avr_cycles=200000",
                                   "maxbravo", false}),
    NamedBy<&RunningBoard::name>());

TEST_F(RoadTest, ABoardWithAUsbDiskHasTheDiskReleasedBeforeTheRequest)
{
    FakeUdisks udisks;
    ASSERT_TRUE(udisks.ok());
    udisks.add_block("sda", true, true);
    ASSERT_TRUE(udisks.serve());
    road::set_env(&env, "DBUS_SYSTEM_BUS_ADDRESS", udisks.address());
    int board = add_board("mike,start=running,run=hid,run_pid=0x0484,disk=1");
    ASSERT_GT(board, 0);
    const Image image = sparse_image(model_named("mike"), 0x53);
    compile(image);
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Attemping to safely remove USB Disk...\n");
    EXPECT_EQ(udisks.unmount_calls(), std::vector<std::string>{"sda"});
    EXPECT_FALSE(udisks.mounted("sda"));
    expect_running_with(board, image);
    EXPECT_TRUE(has_event(vboard::board_state(board), "feature reboot guard"));
}

TEST_F(RoadTest, WithoutACandidateItAsksForTheButtonAndSucceeds)
{
    compile(sparse_image(model_named("lima"), 0x64));
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "Zintra did not respond to a USB-based request to automatically reboot.\n"
              "Please press the PROGRAM MODE BUTTON on your Zintra to upload your sketch.\n");
    EXPECT_EQ(status().number("auto"), 1);
}

TEST_F(RoadTest, TwoSerialPortsAndAHidInterfaceWhereOnlyTheThirdAnswers)
{
    int s1 = add_board("tty,vid=0x16C0,pid=0x0483");
    int h1 = add_board("hid,vid=0x16C0,pid=0x0482,page=0xFFC9");
    int s2 = add_board("lima,start=running");
    ASSERT_GT(s1, 0);
    ASSERT_GT(h1, 0);
    ASSERT_GT(s2, 0);
    const Image image = sparse_image(model_named("lima"), 0x75);
    compile(image);
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "error sending reboot command\n");
    expect_running_with(s2, image);
    EXPECT_EQ(vboard::board_state(s1).termios_bauds, (std::vector<int>{134, 9600}));
    EXPECT_TRUE(has_event(vboard::board_state(h1), "refused feature report"));
}

TEST_F(RoadTest, ABusyLoaderGetsTheFileButTheUploadIsRefused)
{
    const Image first = full_image(model_named("maxalpha"), 0x11);
    use_image("first.hex", first);
    int board = add_board("maxalpha,slow_ms=40,avr_cycles=200000");
    ASSERT_GT(board, 0);
    expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "the board did not come online");
    ASSERT_EQ(client.command("auto:on"), "Ok");
    expect_status([](const Status& s) { return s.number("state") != 0; }, 5000, "programming did not start");
    compile(sparse_image(model_named("maxalpha"), 0x22));
    RunResult r = upload();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output,
              "Zintra Loader is currently busy with another operation (p).  Please try again in a few seconds, or "
              "restart Zintra Loader.\n");
    // The operation that was running writes what it began with.
    expect_programmed_and_rebooted(board, 60000);
    vboard::BoardState st = vboard::board_state(board);
    EXPECT_EQ(compare_flash(first, st.flash, st.block_writes, st.block_size), "");
    EXPECT_EQ(status().text("file"), "sketch.hex");
}

// A board that waits in its bootloader while automatic mode is on (its last
// start was refused): no request, automatic mode off and on again, and the
// Loader programs it.
TEST_F(RoadTest, ABoardAlreadyInItsBootloaderIsProgrammedWithoutARequest)
{
    int running = add_board("lima,start=running");
    ASSERT_GT(running, 0);
    use_image("first.hex", sparse_image(model_named("lima"), 0x01));
    ASSERT_EQ(client.command("auto:on"), "Ok");
    ASSERT_EQ(loader.use_file(client, "missing.hex"), "Ok, file unreadable");
    int board = add_board("kilo");
    ASSERT_GT(board, 0);
    answer_box("File Error", "Return");
    Status before = expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "not online");
    ASSERT_EQ(before.number("auto"), 1);
    ASSERT_EQ(before.number("state"), 0);

    const Image image = sparse_image(model_named("kilo"), 0x0A);
    compile(image);
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    expect_running_with(board, image);
    EXPECT_TRUE(vboard::board_state(running).termios_bauds.empty()) << "the running board got a request";
}

// A board that waits in its bootloader while automatic mode is off (its
// button was pressed before the upload): switching automatic mode on makes
// the Loader program it, and the IDE is told of a success, not that the
// Loader is busy with an operation that is its own upload.
TEST_F(RoadTest, ABoardWaitingWithAutomaticModeOffIsProgrammedAndTheUploadSucceeds)
{
    int running = add_board("lima,start=running");
    ASSERT_GT(running, 0);
    int board = add_board("kilo");
    ASSERT_GT(board, 0);
    Status before = expect_status([](const Status& s) { return s.number("online") == 1; }, 5000, "not online");
    ASSERT_EQ(before.number("auto"), 0);

    const Image image = sparse_image(model_named("kilo"), 0x0B);
    compile(image);
    RunResult r = upload();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    expect_running_with(board, image);
    EXPECT_TRUE(vboard::board_state(running).termios_bauds.empty()) << "the running board got a request";
    EXPECT_EQ(status().number("auto"), 1);
}

// The Loader is not running: post-compile starts it from the tools folder.
class RoadWithoutLoaderTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::ifstream in(temp.path() + "/loader.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) stop_process(pid);
        for (int id : boards) vboard::board_remove(id);
    }
    road::TempDir temp;
    std::vector<int> boards;
};

TEST_F(RoadWithoutLoaderTest, PostCompileStartsTheLoaderFromTheToolsFolder)
{
    std::string error;
    const std::string display = session_display(&error);
    ASSERT_FALSE(display.empty()) << error;
    const std::string root = temp.path();
    for (const char* d : {"/home", "/config", "/tmp", "/build"})
        ASSERT_TRUE(std::filesystem::create_directory(root + d));
    const std::string tools = root + "/tools";
    ASSERT_TRUE(road::make_tools_dir(tools, ZINTRA_LOADER_PATH, root + "/loader.pid"));
    std::vector<std::string> env = vboard::child_environment();
    road::set_env(&env, "HOME", root + "/home");
    road::set_env(&env, "XDG_CONFIG_HOME", root + "/config");
    road::set_env(&env, "TMPDIR", root + "/tmp");
    set_toolkit_environment(&env, display);

    int board = vboard::board_add("bravo,start=running,avr_cycles=200000");
    ASSERT_GT(board, 0);
    boards.push_back(board);
    const Image image = sparse_image(model_named("bravo"), 0x5C);
    ASSERT_TRUE(write_file(root + "/build/sketch.hex", hex_text(image)));
    RunResult r = road::run_program(
        {ZINTRA_POST_COMPILE_PATH, "-path=" + root + "/build", "-file=sketch", "-tools=" + tools, "-reboot"}, env,
        60000);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Opening Zintra Loader...\n");
    EXPECT_TRUE(vboard::wait_mode(board, vboard::Mode::running, 20000));
    vboard::BoardState st = vboard::board_state(board);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, st.block_size), "");
    EXPECT_TRUE(has_event(st, "entering bootloader: 134 baud"));
}

}  // namespace
}  // namespace e2e
