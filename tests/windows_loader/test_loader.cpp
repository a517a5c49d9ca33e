// The Windows Loader under Wine: start-up from the registry settings, its
// window, its listening socket, the single instance and the refusal of
// clients whose owner the system does not name.
#include <gtest/gtest.h>

#include <string>

#include "loader_run.h"
#include "other_windows.h"
#include "tests/unit/firmware_image/hex_text.h"

namespace {

// Limits that only bound a failure: Wine starts a program in a second or
// two, much slower on a loaded machine.
constexpr int START_LIMIT_MS = 60000;
constexpr int EXIT_LIMIT_MS = 30000;

std::string current_directory()
{
    char path[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof path, path);
    std::string dir(path, length);
    if (dir.empty() || dir.back() != '\\')
        dir += '\\';
    return dir;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text of the log window's text control.
std::string log_text(DWORD process)
{
    HWND frame = find_top_window(process, "Verbose Information", false);
    if (frame == nullptr)
        return "";
    for (const char* kind : {"Edit", "RICHEDIT50W", "RichEdit20W"}) {
        HWND text = find_descendant(frame, kind);
        if (text != nullptr)
            return window_text(text);
    }
    return "";
}

class LoaderUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader_path = program_from_environment("ZINTRA_LOADER");
        ASSERT_FALSE(loader_path.empty()) << "ZINTRA_LOADER names the zintra.exe to test";
        clear_loader_settings();
    }
    void TearDown() override { clear_loader_settings(); }

    // Starts the Loader and waits for its main window.
    HWND start(Process& process)
    {
        if (!process.start(loader_path))
            return nullptr;
        HWND frame = nullptr;
        wait_until([&] { return (frame = find_top_window(process.id(), "Zintra", true)) != nullptr; },
                   START_LIMIT_MS);
        return frame;
    }

    std::string loader_path;
};

}  // namespace

TEST_F(LoaderUnderWine, LoadsTheFileOfItsRegistrySettingsShowsItsWindowAndListensOnLoopback)
{
    // 32256 data bytes, half the code size assumed while no board was ever
    // seen (64512).
    std::string text;
    for (unsigned address = 0; address < 32256; address += 16)
        text += data_record(address, 16, static_cast<uint8_t>(address));
    text += end_record;
    const std::string dir = current_directory();
    const std::string name = "wine_start.hex";
    FILE* file = std::fopen((dir + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    ASSERT_EQ(dir.rfind("Z:\\", 0), 0u) << "the file is named by a Windows path on drive Z: " << dir;
    set_loader_setting("dir", dir);
    set_loader_setting("file", name);

    Process loader;
    HWND frame = start(loader);
    ASSERT_NE(frame, nullptr) << "no window titled Zintra";

    HWND status_line = find_descendant(frame, "msctls_statusbar32");
    ASSERT_NE(status_line, nullptr);
    std::string status;
    EXPECT_TRUE(wait_until([&] { return (status = window_text(status_line)) == name + ", 50% used"; },
                           START_LIMIT_MS))
        << "status line: " << status;

    bool on_loopback = false, on_any = false;
    wait_until(
        [&] {
            for (const Listener& l : tcp_listeners()) {
                if (l.port != 3149)
                    continue;
                on_loopback |= l.address == INADDR_LOOPBACK;
                on_any |= l.address == INADDR_ANY;
            }
            return on_loopback;
        },
        START_LIMIT_MS);
    EXPECT_TRUE(on_loopback) << "nothing listens on 127.0.0.1:3149";
    EXPECT_FALSE(on_any) << "port 3149 is open on every interface";

    const char* shots = std::getenv("ZINTRA_SCREENSHOTS");
    if (shots != nullptr && *shots != '\0') {
        CreateDirectoryA(windows_path(shots).c_str(), nullptr);
        const std::string shot = windows_path(shots) + "\\windows-main-window.png";
        // The picture, toolbar and menu bar give far more than a few colours;
        // a window that never painted gives one or two.
        EXPECT_GT(save_window_png(frame, shot), 16) << shot;
    }

    // A close request ends the Loader, which saves its position.
    PostMessageA(frame, WM_CLOSE, 0, 0);
    EXPECT_TRUE(loader.wait(EXIT_LIMIT_MS)) << "the Loader did not end after WM_CLOSE";
    EXPECT_EQ(loader_setting("pos_x"), "100");
    EXPECT_EQ(loader_setting("pos_y"), "100");
    std::remove((dir + name).c_str());
}

TEST_F(LoaderUnderWine, ASecondStartEndsAtOnceWithoutAWindow)
{
    Process first;
    HWND frame = start(first);
    ASSERT_NE(frame, nullptr);

    Process second;
    ASSERT_TRUE(second.start(loader_path));
    EXPECT_TRUE(second.wait(EXIT_LIMIT_MS)) << "the second Loader is still running";
    EXPECT_EQ(count_top_windows(second.id(), "Zintra"), 0);

    EXPECT_TRUE(first.running());
    EXPECT_EQ(count_top_windows(first.id(), "Zintra"), 1);
    EXPECT_TRUE(IsWindowVisible(frame));
}

// Waits until the Loader listens on 127.0.0.1:3149.
static bool loader_listens()
{
    return wait_until(
        [] {
            for (const Listener& l : tcp_listeners())
                if (l.port == 3149 && l.address == INADDR_LOOPBACK)
                    return true;
            return false;
        },
        START_LIMIT_MS);
}

// Wine names the owning process of a socket that a Windows program of the
// same prefix made, so the Loader can tell that the client is its own user.
TEST_F(LoaderUnderWine, ServesAWindowsClientOfItsOwnUser)
{
    Process loader;
    ASSERT_NE(start(loader), nullptr);
    ASSERT_TRUE(loader_listens());

    std::string received;
    bool closed = false;
    ASSERT_TRUE(talk_to_port(3149, "status\n", "EOT\n", EXIT_LIMIT_MS, &received, &closed));
    EXPECT_FALSE(closed);
    EXPECT_EQ(received.rfind("Zintra Loader 1.21\r\n", 0), 0u) << received;
    EXPECT_TRUE(contains(received, "\nreadable:0\nauto:0\nonline:0\n")) << received;
    EXPECT_TRUE(contains(received, "\ncode_size:64512\nEOT\n")) << received;
    std::string log;
    EXPECT_TRUE(wait_until([&] { return contains(log = log_text(loader.id()), "status data sent"); }, START_LIMIT_MS))
        << log;
    EXPECT_TRUE(contains(log, "remote connection opened")) << log;
}

// For a socket that a Linux program made, Wine's TCP table names no owning
// process (PID 0), so the Loader cannot tell whose client it is and refuses
// it, as it must whenever the owner cannot be told: the connection is
// closed without a greeting and the log says why.
TEST_F(LoaderUnderWine, RefusesALinuxClientWhoseOwnerWineCannotNameAndLogsWhy)
{
    Process loader;
    ASSERT_NE(start(loader), nullptr);
    ASSERT_TRUE(loader_listens());

    std::string received;
    bool closed = false;
    ASSERT_TRUE(talk_to_port_from_linux(3149, 30, &received, &closed)) << "bash could not connect: " << received;
    EXPECT_TRUE(closed) << "the Loader kept the connection open";
    EXPECT_EQ(received, "") << "a refused client gets no greeting";

    std::string log;
    EXPECT_TRUE(wait_until(
        [&] { return contains(log = log_text(loader.id()), "remote connection refused, peer is not this user"); },
        START_LIMIT_MS))
        << "log window:\n" << log;
    EXPECT_TRUE(contains(log, "Listening for remote control on port 3149")) << log;
    EXPECT_FALSE(contains(log, "remote connection opened")) << log;
}
