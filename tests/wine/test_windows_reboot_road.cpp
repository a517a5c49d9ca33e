// zintra_reboot.exe under Wine with the real Linux Loader, on virtual boards:
// the Windows utility finds the running HID board through SetupAPI and
// hid.dll, sends the guarded feature report, the board comes back in its
// bootloader, the Loader programs it in automatic mode, and the utility sees
// the online count grow.
//
// The Linux Loader and not the Windows one: under Wine the TCP table names
// no owning process for a loopback connection, so a Windows Loader refuses
// every client there (it cannot tell the user), while the Linux Loader
// accepts a Wine client of the same Unix user.
//
// The rig runs in this process; tests/wine/wine-on-rig starts the Wine
// server inside it (and inside this test's private loopback).  The Windows
// side comes from the Windows build: ZINTRA_WINDOWS_REBOOT, ZINTRA_HID_WAIT,
// ZINTRA_WINE_ON_RIG, ZINTRA_WINE_PREFIX and WINE, which the Windows tree's
// test registration sets.
#include "tests/e2e/loader_test.h"
#include "tests/road/road_support.h"

#include <algorithm>
#include <cstdlib>

namespace e2e {
namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool has_event(const vboard::BoardState& st, const std::string& word)
{
    return std::any_of(st.events.begin(), st.events.end(),
                       [&](const std::string& e) { return e.compare(0, word.size(), word) == 0; });
}

ModelRow model_named(const std::string& name)
{
    for (const ModelRow& row : model_rows()) {
        if (name == row.name) return row;
    }
    return model_rows()[0];
}

class WindowsRebootRoad : public LoaderTest {
protected:
    void SetUp() override
    {
        for (const char* name :
             {"ZINTRA_WINDOWS_REBOOT", "ZINTRA_HID_WAIT", "ZINTRA_WINE_ON_RIG", "ZINTRA_WINE_PREFIX", "WINE"}) {
            if (environment(name).empty())
                GTEST_SKIP() << name << " is not set: this test runs from the Windows build (scripts/test-windows)";
        }
        LoaderTest::SetUp();
    }
    // Runs zintra_reboot.exe -v under Wine once the board's HID interface of
    // `product` (hexadecimal) is listed there.
    road::RunResult run_reboot(const std::string& product)
    {
        std::string script = "\"$WINE\" \"" + environment("ZINTRA_HID_WAIT") + "\" 16c0 " + product +
                             " 15000 >/dev/null && exec \"$WINE\" \"" + environment("ZINTRA_WINDOWS_REBOOT") + "\" -v";
        std::vector<std::string> env = vboard::child_environment();
        return road::run_program({environment("ZINTRA_WINE_ON_RIG"), "--prefix", environment("ZINTRA_WINE_PREFIX"),
                                  "--", "/bin/sh", "-c", script},
                                 env, 120000);
    }
};

TEST_F(WindowsRebootRoad, AHidBoardIsRebootedThroughSetupApiAndProgrammed)
{
    int board = add_board("kilo,start=running,run=hid,run_pid=0x0486");
    ASSERT_GT(board, 0);
    const Image image = sparse_image(model_named("kilo"), 0x5C);
    use_image("sketch.hex", image);
    ASSERT_EQ(client.command("auto:on"), "Ok");

    road::RunResult r = run_reboot("0486");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("do_reset (hid)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Success"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error sending reboot command"), std::string::npos) << r.output;

    EXPECT_TRUE(vboard::wait_mode(board, vboard::Mode::running, 20000)) << "the board did not run again";
    vboard::BoardState st = vboard::board_state(board);
    EXPECT_EQ(compare_flash(image, st.flash, st.block_writes, st.block_size), "");
    EXPECT_TRUE(has_event(st, "feature reboot guard"));
    EXPECT_TRUE(has_event(st, "entering bootloader: feature report"));
    EXPECT_FALSE(has_event(st, "refused")) << "a report was refused";
}

}  // namespace
}  // namespace e2e
