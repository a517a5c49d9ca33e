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
        if (!process.start(loader_path)) return nullptr;
        HWND frame = nullptr;
        wait_until([&] { return (frame = find_top_window(process.id(), "Zintra", true)) != nullptr; }, START_LIMIT_MS);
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
    const std::string dir = working_folder() + "\\";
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
    EXPECT_TRUE(wait_until([&] { return (status = window_text(status_line)) == name + ", 50% used"; }, START_LIMIT_MS))
        << "status line: " << status;

    bool on_loopback = false, on_any = false;
    wait_until(
        [&] {
            for (const Listener& l : tcp_listeners()) {
                if (l.port != 3149) continue;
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
        // a window that never painted gives one or two.  On a loaded machine
        // the first painting can come after the status line is set.
        int colours = 0;
        EXPECT_TRUE(wait_until([&] { return (colours = save_window_png(frame, shot)) > 16; }, START_LIMIT_MS))
            << shot << ": " << colours << " colours";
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

namespace {

// Waits until the Loader listens on 127.0.0.1:3149.
bool loader_listens()
{
    return wait_until(
        [] {
            for (const Listener& l : tcp_listeners())
                if (l.port == 3149 && l.address == INADDR_LOOPBACK) return true;
            return false;
        },
        START_LIMIT_MS);
}

}  // namespace

// Wine's TCP table names the process that owns a socket only once that
// process has used the socket itself (Wine makes and connects sockets in
// its server), and never for a socket that a Linux program made.  A client
// that waits for the greeting, as the protocol's clients do, therefore shows
// as PID 0, whether it is a Windows program (here with the utilities' own
// client calls) or a Linux one.  The Loader then cannot tell that the client
// is its own user's and refuses it, as it must whenever the owner cannot be
// told: the connection is closed without a greeting, and the log says why.
TEST_F(LoaderUnderWine, RefusesClientsWhoseOwnerWineDoesNotNameAndLogsWhy)
{
    const struct {
        const char* client;
        bool (*talk)(std::string* received, bool* closed);
    } cases[] = {
        {"Windows", [](std::string* r, bool* c) { return talk_to_port(3149, EXIT_LIMIT_MS, r, c); }},
        {"Linux", [](std::string* r, bool* c) { return talk_to_port_from_linux(3149, 30, r, c); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.client) + " client");
        Process loader;
        ASSERT_NE(start(loader), nullptr);
        ASSERT_TRUE(loader_listens());

        std::string received;
        bool closed = false;
        ASSERT_TRUE(each.talk(&received, &closed)) << "no connection: " << received;
        EXPECT_TRUE(closed) << "the Loader kept the connection open";
        EXPECT_EQ(received, "") << "a refused client gets no greeting";

        std::string log;
        EXPECT_TRUE(wait_until(
            [&] { return contains(log = log_text(loader.id()), "remote connection refused, peer is not this user"); },
            START_LIMIT_MS))
            << "log window:\n"
            << log;
        EXPECT_TRUE(contains(log, "Listening for remote control on port 3149")) << log;
        EXPECT_FALSE(contains(log, "remote connection opened")) << log;
    }
}
