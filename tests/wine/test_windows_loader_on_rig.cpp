// zintra.exe under Wine on virtual boards, driven as a user drives it: its
// file named in its registry settings before it starts, automatic mode
// switched on through its window, and then every model plugged in, one
// after the other, programmed and rebooted, its flash compared block by
// block.  (That its server refuses clients under Wine, which names no owner
// of a loopback connection, is tests/windows_loader's.)
#include "tests/unit/firmware_image/hex_text.h"
#include "tests/windows_loader/loader_run.h"
#include "tests/windows_loader/other_windows.h"
#include "tests/wine/rig_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int START_LIMIT_MS = 60000;
constexpr int PROGRAM_LIMIT_MS = 60000;
constexpr int MENU_AUTO = 10006;
constexpr int REBOOT_TOO_SOON_MS =
    1500;  // the Loader's window is 1000 ms  // the Automatic Mode command of the menu and the toolbar

struct ModelCase {
    const char* description;
    int block_size;
};

const ModelCase every_model[] = {
    {"kilo", 1024}, {"lima", 1024},    {"model1f", 1024}, {"mike", 512},     {"lima21", 1024},
    {"alpha", 128}, {"maxalpha", 256}, {"bravo", 128},    {"maxbravo", 256},
};

// The check mark of the Automatic Mode menu entry: 1 or 0, or -1 when the
// menu cannot be read from here.
int auto_mode_checked(HWND frame)
{
    HMENU menu = GetMenu(frame);
    UINT state = menu ? GetMenuState(menu, MENU_AUTO, MF_BYCOMMAND) : (UINT)-1;
    if (state == (UINT)-1) return -1;
    return (state & MF_CHECKED) ? 1 : 0;
}

class WindowsLoaderOnTheRig : public OnTheRig {
protected:
    void SetUp() override
    {
        OnTheRig::SetUp();
        if (IsSkipped()) return;
        loader_path = program_from_environment("ZINTRA_LOADER");
        if (loader_path.empty())
            GTEST_SKIP() << "ZINTRA_LOADER does not name a zintra.exe (the Windows build has none)";
        clear_loader_settings();
    }
    void TearDown() override
    {
        // A message box would hold the close request: the Loader is ended then.
        if (frame && !find_top_window(loader.id(), "Auto Mode Disabled", true)) {
            PostMessageA(frame, WM_CLOSE, 0, 0);
            if (loader.running() && !loader.wait(30000)) ADD_FAILURE() << "the Loader did not end after WM_CLOSE";
        }
        loader.kill();
        clear_loader_settings();
        OnTheRig::TearDown();
    }
    std::string loader_path;
    Process loader;
    HWND frame = nullptr;
};

}  // namespace

TEST_F(WindowsLoaderOnTheRig, ProgramsEveryModelInAutomaticModeSwitchedOnThroughItsWindow)
{
    const std::vector<uint8_t> image = test_image();
    const std::string dir = temp_directory();
    const std::string name = "wine_rig_sketch.hex";
    FILE* file = std::fopen((dir + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string text = hex_file_text(image);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    set_loader_setting("dir", dir);
    set_loader_setting("file", name);

    ASSERT_TRUE(loader.start(loader_path));
    ASSERT_TRUE(
        wait_until([&] { return (frame = find_top_window(loader.id(), "Zintra", true)) != nullptr; }, START_LIMIT_MS))
        << "no window titled Zintra";
    HWND status_line = find_descendant(frame, "msctls_statusbar32");
    ASSERT_NE(status_line, nullptr);
    EXPECT_TRUE(wait_until([&] { return window_text(status_line).rfind(name, 0) == 0; }, START_LIMIT_MS))
        << "the file of the settings was not loaded: " << window_text(status_line);

    // Automatic mode is off at every start: a board plugged in now stays as it is.
    int first = 0;
    ASSERT_FALSE(add_listed("bravo", &first).empty());
    Sleep(1000);
    EXPECT_EQ(flash_line(first, 0), "") << "a board was written before automatic mode was on";
    EXPECT_NE(auto_mode_checked(frame), 1);
    ASSERT_TRUE(rig::remove(first));
    ASSERT_TRUE(rig::wait_until_unlisted(first));

    PostMessageA(frame, WM_COMMAND, MAKEWPARAM(MENU_AUTO, 0), 0);  // what the menu entry sends
    int checked = -1;
    wait_until([&] { return (checked = auto_mode_checked(frame)) != 0; }, 10000);
    EXPECT_NE(checked, 0) << "the check mark did not come on";
    if (checked < 0) std::printf("note: the Loader's menu cannot be read from another process here\n");

    for (const ModelCase& model : every_model) {
        SCOPED_TRACE(model.description);
        int id = 0;
        ASSERT_FALSE(add_listed(model.description, &id).empty());
        bool box = false;
        EXPECT_TRUE(wait_until(
            [&] {
                box = find_top_window(loader.id(), "Auto Mode Disabled", true) != nullptr;
                return box || rig::mode(id) == "running";
            },
            PROGRAM_LIMIT_MS))
            << "the board was not programmed and rebooted";
        ASSERT_FALSE(box) << "the Loader took the board for one that came straight back in bootloader mode";
        EXPECT_EQ(compare_flash(id, image, model.block_size), "");
        for (const std::string& event : rig::log(id)) EXPECT_EQ(event.find("refused"), std::string::npos) << event;
        EXPECT_NE(auto_mode_checked(frame), 0) << "automatic mode went off";
        ASSERT_TRUE(rig::remove(id));
        ASSERT_TRUE(rig::wait_until_unlisted(id));
        // A board in bootloader mode within a second of a reboot is taken for
        // the rebooted one coming straight back, unless the Loader can tell
        // the two apart by where they are plugged in, which it cannot under
        // Wine (no location paths).  The next board comes after that second,
        // as a user's would.
        Sleep(REBOOT_TOO_SOON_MS);
    }
    std::remove((dir + name).c_str());
}

// The ELF beside the HEX carries EEPROM data: the Loader writes its EEPROM
// writer, reboots the board into it, which writes the EEPROM and returns to
// the bootloader at once, and then writes the program itself.
TEST_F(WindowsLoaderOnTheRig, WritesTheEepromOfAnAvrBoardFromTheElfOnTheWay)
{
    const std::string demo = std::getenv("ZINTRA_DEMO_DIR") ? std::getenv("ZINTRA_DEMO_DIR") : "";
    const std::string base = windows_path(demo + "/blink_atmega32u4");
    std::string eeprom;
    {
        FILE* in = demo.empty() ? nullptr : std::fopen((base + ".eep.bin").c_str(), "rb");
        if (!in) GTEST_SKIP() << "no demo program with EEPROM data in ZINTRA_DEMO_DIR (the native tree builds it)";
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) eeprom.append(chunk, n);
        std::fclose(in);
    }
    ASSERT_FALSE(eeprom.empty());
    const std::string dir = temp_directory();
    ASSERT_TRUE(CopyFileA((base + ".hex").c_str(), (dir + "blink.hex").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((base + ".elf").c_str(), (dir + "blink.elf").c_str(), FALSE));
    set_loader_setting("dir", dir);
    set_loader_setting("file", "blink.hex");

    ASSERT_TRUE(loader.start(loader_path));
    ASSERT_TRUE(
        wait_until([&] { return (frame = find_top_window(loader.id(), "Zintra", true)) != nullptr; }, START_LIMIT_MS));
    PostMessageA(frame, WM_COMMAND, MAKEWPARAM(MENU_AUTO, 0), 0);
    int id = 0;
    // The writer returns to the bootloader at once, and the rig would plug
    // the board back in the same instant, which Wine's HID bus does not
    // follow (the board's removal finds no device, and the Loader waits for
    // a board that Windows never shows again).  A real board takes a USB
    // enumeration to come back: return_ms gives it one.
    ASSERT_FALSE(add_listed("bravo,avr_cycles=200000,return_ms=300", &id).empty());
    auto appearances = [&] {
        int n = 0;
        for (const std::string& e : rig::log(id)) n += e.rfind("plug bootloader", 0) == 0 ? 1 : 0;
        return n;
    };
    bool box = false;
    EXPECT_TRUE(wait_until(
        [&] {
            box = find_top_window(loader.id(), "Auto Mode Disabled", true) != nullptr;
            return box || (appearances() >= 2 && rig::mode(id) == "running");
        },
        PROGRAM_LIMIT_MS))
        << "the board did not go through the EEPROM writer and the final reboot";
    if (HasFailure()) {
        for (const std::string& e : rig::log(id)) std::printf("board: %s\n", e.c_str());
    }
    ASSERT_FALSE(box) << "the Loader took the writer's return for a board that came straight back";

    std::vector<std::string> dump;
    ASSERT_TRUE(rig::command("eeprom " + std::to_string(id) + " 0 " + std::to_string(eeprom.size()), &dump));
    std::string on_board;
    for (const std::string& line : dump) {
        for (size_t at = line.find(':') + 1; at + 2 <= line.size(); at++) {
            if (std::isxdigit(static_cast<unsigned char>(line[at])) &&
                std::isxdigit(static_cast<unsigned char>(line[at + 1]))) {
                on_board += static_cast<char>(std::strtoul(line.substr(at, 2).c_str(), nullptr, 16));
                at++;
            }
        }
    }
    EXPECT_EQ(on_board, eeprom);
    std::remove((dir + "blink.hex").c_str());
    std::remove((dir + "blink.elf").c_str());
}
