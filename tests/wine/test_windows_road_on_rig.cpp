// The road from the IDE, all of it Windows programs under Wine, on virtual
// boards: zintra_post_compile.exe -reboot hands the file to the Windows
// Loader (starting it from the tools folder), zintra_reboot.exe sends the
// feature report to the running board, the Loader programs it, and the
// IDE gets the status of the whole upload.  The Loader is the test build
// whose peer check accepts (Wine names no owner of a loopback connection,
// so the shipped Loader refuses every client here; tests/windows_loader
// shows that refusal).
#include "tests/windows_loader/loader_run.h"
#include "tests/windows_loader/other_windows.h"
#include "tests/wine/rig_fixture.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int LIMIT_MS = 120000;  // bounds a failure only

const char PRESS_THE_BUTTON[] =
    "Zintra did not respond to a USB-based request to automatically reboot.\n"
    "Please press the PROGRAM MODE BUTTON on your Zintra to upload your sketch.\n";

class WindowsRoadOnTheRig : public OnTheRig {
protected:
    void SetUp() override
    {
        OnTheRig::SetUp();
        if (IsSkipped()) return;
        const char* tools_folder = std::getenv("ZINTRA_ROAD_TOOLS");
        if (!tools_folder || !*tools_folder)
            GTEST_SKIP() << "ZINTRA_ROAD_TOOLS does not name the test build's tools folder";
        tools = windows_path(tools_folder);
        clear_loader_settings();
        dir = temp_directory();
        dir.pop_back();
        output = dir + "\\road_out.txt";
        use_image(test_image());
    }
    void TearDown() override
    {
        HWND frame = find_top_window(0, "Zintra", false);
        if (frame) {
            DWORD id = 0;
            GetWindowThreadProcessId(frame, &id);
            loader.adopt(id);
            PostMessageA(frame, WM_CLOSE, 0, 0);
            loader.wait(30000);
        }
        loader.kill();
        std::remove((dir + "\\road_sketch.hex").c_str());
        std::remove(output.c_str());
        clear_loader_settings();
        OnTheRig::TearDown();
    }

    void use_image(const std::vector<uint8_t>& bytes)
    {
        image = bytes;
        FILE* file = std::fopen((dir + "\\road_sketch.hex").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string text = hex_file_text(image);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fclose(file);
    }

    // Starts zintra_post_compile.exe as the IDE does; with `reboot` it ends
    // only once the reboot utility has.  `run` is left running.
    bool start_post_compile(Process& run, bool reboot)
    {
        std::string arguments = "-path=" + dir + " -file=road_sketch -tools=" + tools;
        if (reboot) arguments += " -reboot";
        return run.start(tools + "\\zintra_post_compile.exe", arguments, output);
    }
    long post_compile(bool reboot, std::string* printed)
    {
        // The hand-over waits 200 ms for each of the Loader's first replies;
        // on a loaded machine Wine can take longer.  Such a hand-over is
        // made once more, as a user who builds again would.
        for (int attempt = 0;; attempt++) {
            Process run;
            DWORD status = 0;
            if (!start_post_compile(run, reboot) || !run.wait(LIMIT_MS, &status)) return -1;
            *printed = console_output(output);
            const bool late_reply = contains(*printed, "Zintra Loader error responding to comment") ||
                                    contains(*printed, "Zintra Loader could not find the directory");
            if (status != 1 || !late_reply || attempt == 1) return static_cast<long>(status);
            std::printf("note: the Loader's reply came late (%s); handing over again\n", printed->c_str());
        }
    }

    // Waits for the Loader that a hand-over started and takes it over.
    bool adopt_loader()
    {
        HWND frame = nullptr;
        if (!wait_until([&] { return (frame = find_top_window(0, "Zintra", true)) != nullptr; }, LIMIT_MS))
            return false;
        DWORD id = 0;
        GetWindowThreadProcessId(frame, &id);
        return loader.adopt(id) &&
               wait_until([&] { return contains(log_text(id), "Listening for remote control on port 3149"); },
                          LIMIT_MS);
    }

    // A Loader from the tools folder, listening, with the file handed over.
    void start_loader()
    {
        ASSERT_TRUE(loader.start(tools + "\\zintra.exe"));
        ASSERT_TRUE(
            wait_until([&] { return contains(log_text(loader.id()), "Listening for remote control"); }, LIMIT_MS));
    }

    std::string tools, dir, output;
    std::vector<uint8_t> image;
    Process loader;
};

}  // namespace

TEST_F(WindowsRoadOnTheRig, PostCompileRebootStartsTheLoaderRebootsTheHidBoardAndEndsWithStatusZero)
{
    ASSERT_EQ(find_top_window(0, "Zintra", false), nullptr) << "a Loader is running already";
    int id = 0;
    ASSERT_FALSE(add_listed("kilo,start=running,run=hid,run_pid=0x0486", &id, 0x0486).empty());

    std::string printed;
    long status = post_compile(true, &printed);
    EXPECT_TRUE(contains(printed, "Opening Zintra Loader...")) << printed;
    // The utility looks for the Loader it started for about two seconds;
    // Wine may take longer to start it.  The road is then taken again with
    // that Loader, as a user who builds again would.
    if (status == 1 && contains(printed, "Unable find Zintra Loader")) {
        std::printf("note: the Loader started after the utility stopped looking for it; handing over again\n");
        ASSERT_TRUE(adopt_loader());
        status = post_compile(true, &printed);
    }
    EXPECT_EQ(status, 0) << printed;
    EXPECT_FALSE(contains(printed, "Please press")) << printed;
    if (!loader.running()) {
        ASSERT_TRUE(adopt_loader());
    }
    EXPECT_EQ(rig::lower(loader.image_path()), rig::lower(tools + "\\zintra.exe")) << "not the tools folder's Loader";

    // The status came only once the board had been programmed and had come
    // back online; the Loader's reboot then starts the new program.
    EXPECT_TRUE(wait_until([&] { return rig::mode(id) == "running"; }, LIMIT_MS)) << rig::mode(id);
    EXPECT_EQ(compare_flash(id, image, 1024), "");
    EXPECT_TRUE(rig::wait_for_event(id, "entering bootloader: feature report"));
    const std::string log = log_text(loader.id());
    EXPECT_TRUE(contains(log, "remote cmd: \"comment: Velquin 1.22 - WINDOWS\"")) << log;
    EXPECT_TRUE(contains(log, "remote cmd: \"file:road_sketch.hex\"")) << log;
}

namespace {

// Whether a process of that program file name runs.
bool program_runs(const char* name)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
        found = rig::lower(entry.szExeFile) == name;
    CloseHandle(snapshot);
    return found;
}

}  // namespace

// The reboot utility's status reaches the IDE through the hand-over: here
// it fails because the Loader goes away while it waits for the board.
TEST_F(WindowsRoadOnTheRig, AFailingRebootsStatusComesBackThroughPostCompile)
{
    start_loader();
    Process run;
    ASSERT_TRUE(start_post_compile(run, true));
    // With no board to ask, the reboot utility polls the Loader's status
    // for about five seconds.
    ASSERT_TRUE(wait_until([&] { return program_runs("zintra_reboot.exe") || !run.running(); }, LIMIT_MS));
    EXPECT_TRUE(run.running()) << "the hand-over ended when the reboot utility started";
    Sleep(1000);
    loader.kill();
    DWORD status = 0;
    ASSERT_TRUE(run.wait(LIMIT_MS, &status));
    const std::string printed = console_output(output);
    EXPECT_EQ(status, 1u) << printed;
    // Its message: the status it could no longer read (or, on a machine so
    // loaded that it had not yet found the Loader, no Loader).
    EXPECT_TRUE(contains(printed, "Error reading Zintra Loader status!  (tr)") ||
                contains(printed, "Unable find Zintra Loader.  Is the Zintra Loader application running?"))
        << printed;
    EXPECT_FALSE(program_runs("zintra_reboot.exe"));
}

TEST_F(WindowsRoadOnTheRig, WithNoBoardToAskTheUserIsToldToPressTheButton)
{
    start_loader();
    std::string printed;
    EXPECT_EQ(post_compile(true, &printed), 0) << printed;
    ASSERT_GE(printed.size(), sizeof PRESS_THE_BUTTON - 1) << printed;
    EXPECT_EQ(printed.substr(printed.size() - (sizeof PRESS_THE_BUTTON - 1)), PRESS_THE_BUTTON);
}

TEST_F(WindowsRoadOnTheRig, ABoardAlreadyInItsBootloaderIsProgrammedAndTheStatusIsZero)
{
    start_loader();
    int id = 0;
    ASSERT_FALSE(add_listed("kilo", &id).empty());
    ASSERT_TRUE(wait_until([&] { return contains(log_text(loader.id()), "Device came online"); }, LIMIT_MS));
    std::string printed;
    EXPECT_EQ(post_compile(true, &printed), 0) << printed;
    EXPECT_FALSE(contains(printed, "Please press")) << printed;
    EXPECT_TRUE(wait_until([&] { return rig::mode(id) == "running"; }, LIMIT_MS)) << rig::mode(id);
    EXPECT_EQ(compare_flash(id, image, 1024), "");
}

TEST_F(WindowsRoadOnTheRig, AHandOverWhileTheLoaderProgramsIsRefusedAsBusy)
{
    // 60 blocks that the board takes 150 ms each: the Loader is busy for
    // some nine seconds once automatic mode is on.  (A board much slower
    // than that holds the Loader's window in each block's write for longer
    // than a client waits for the greeting, 200 ms, and the hand-over would
    // find no Loader at all.)  A Lima: no bootloader update comes first.
    std::vector<uint8_t> large = test_image();
    large.resize(60 * 1024, 0x5A);
    use_image(large);
    start_loader();
    int id = 0;
    ASSERT_FALSE(add_listed("lima,slow_ms=150", &id).empty());
    ASSERT_TRUE(wait_until([&] { return contains(log_text(loader.id()), "Device came online"); }, LIMIT_MS));
    std::string printed;
    ASSERT_EQ(post_compile(false, &printed), 0) << printed;  // automatic mode on: the board is being programmed
    ASSERT_TRUE(wait_until([&] { return !flash_line(id, 0).empty(); }, LIMIT_MS)) << "programming did not start";
    EXPECT_EQ(post_compile(true, &printed), 1) << printed;
    EXPECT_TRUE(contains(printed,
                         "Zintra Loader is currently busy with another operation (p).  Please try again in a "
                         "few seconds, or restart Zintra Loader.\n"))
        << printed;
    // The upload under way goes on undisturbed.
    EXPECT_TRUE(wait_until([&] { return rig::mode(id) == "running"; }, LIMIT_MS)) << rig::mode(id);
    EXPECT_EQ(compare_flash(id, large, 1024), "");
}
