/*
 * Runs the real Loader application object inside the test process, with a fresh folder for each
 * test that holds its settings, lock and temporary files. SetUp points the environment at that
 * folder, so it comes before store_settings, which in turn comes before start_loader if start-up
 * is to see the values. After a successful start, log lines go through capture into log_lines,
 * where tests look for them. close_loader undoes the start, and TearDown calls it for a test that
 * left the Loader running.
 */
#include "gui_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "bootloader/hid_access.h"
#include "embedded_images.h"
#include "firmware/board_models.h"
#include "firmware/firmware_image.h"
#include "loader/app.h"
#include "loader/config_settings.h"
#include "loader/current_file.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"
#include "tests/vboard/vboard.h"

std::vector<std::string> LoaderWindowTest::log_lines;
namespace {

verbose_log_sink window_sink = nullptr;

// Records the line, then passes it on to the sink that verbose_log_set_sink handed back in
// start_loader.
void capture(const char* line)
{
    LoaderWindowTest::log_lines.push_back(line);
    if (window_sink != nullptr) window_sink(line);
}

}  // namespace

void LoaderWindowTest::SetUp()
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/zintra-gui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    setenv("TMPDIR", folder_.c_str(), 1);
    // The single-instance lock's folder.
    ASSERT_EQ(mkdir((folder_ + "/run").c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    log_lines.clear();
}

// The board handle is closed while the rig still runs, and the folder goes last. Removal errors
// land in an error_code, so they do not throw.
void LoaderWindowTest::TearDown()
{
    if (started_) close_loader();
    hid_close(connected_device);
    connected_device = nullptr;
    if (vboard::rig_running()) vboard::rig_stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool LoaderWindowTest::start_loader()
{
    // A refused start leaves started_ false, so TearDown will not call close_loader; a test that
    // expects the refusal calls OnExit itself.
    bool ok = wxTheApp->OnInit();
    if (!ok) return false;
    started_ = true;
    // Installed after OnInit, so what start-up itself logs is not in log_lines.
    window_sink = verbose_log_set_sink(capture);
    // The tests drive presence themselves; the poll would look for real boards.
    poll_timer->Stop();
    return true;
}

// started_ is cleared first so that TearDown does not close a second time.
void LoaderWindowTest::close_loader()
{
    started_ = false;
    operation_state = 0;
    if (main_frame != nullptr) main_frame->Close(true);
    // A closed top-level window is only queued for deletion; idle processing carries that out,
    // here before OnExit.
    wxTheApp->ProcessIdle();
    verbose_log_set_sink(nullptr);
    wxTheApp->OnExit();
}

std::string LoaderWindowTest::path(const std::string& name) const
{
    return folder_ + "/" + name;
}

namespace {

std::string settings_file()
{
    return config_settings_file_path();
}

}  // namespace

long LoaderWindowTest::stored_int(const std::string& key, long default_value) const
{
    wxFileConfig config("zintra", "Oskor", settings_file(), "", wxCONFIG_USE_LOCAL_FILE);
    return config.ReadLong(key, default_value);
}

std::string LoaderWindowTest::stored_string(const std::string& key) const
{
    wxFileConfig config("zintra", "Oskor", settings_file(), "", wxCONFIG_USE_LOCAL_FILE);
    return config.Read(key, "<absent>").utf8_string();
}

// Keys already in the file and not named in values stay as they are.
void LoaderWindowTest::store_settings(const std::vector<std::pair<std::string, std::string>>& values) const
{
    std::filesystem::create_directories(std::filesystem::path(settings_file()).parent_path());
    wxFileConfig config("zintra", "Oskor", settings_file(), "", wxCONFIG_USE_LOCAL_FILE);
    for (const auto& kv : values) config.Write(kv.first, wxString::FromUTF8(kv.second));
    config.Flush();
}

// Usage 0 stops once the old board is gone. A failed ASSERT returns from this function only, so
// the calling test goes on.
void LoaderWindowTest::attach_board(uint16_t usage)
{
    // The previous board goes first, as if unplugged and forgotten by the poll.
    hid_close(connected_device);
    connected_device = nullptr;
    if (board_id_ > 0) vboard::board_remove(board_id_);
    board_id_ = -1;
    if (usage == 0) return;
    // A virtual board in bootloader mode, opened as the poll opens one: the
    // Loader asks a board whether it is still there before it starts on it.
    std::string error;
    if (!vboard::rig_running()) {
        ASSERT_TRUE(vboard::rig_start(&error)) << error;
    }
    char description[48];
    std::snprintf(description, sizeof description, "0x%02X,version=1.05", usage);
    board_id_ = vboard::board_add(description, &error);
    ASSERT_GT(board_id_, 0) << error;
    // The rig shows the board within milliseconds when the machine is idle;
    // the bound is for a loaded one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connected_device == nullptr) {
        connected_device = hid_open_bootloader();
        if (connected_device != nullptr || std::chrono::steady_clock::now() > deadline) break;
        wxMilliSleep(20);
    }
    ASSERT_NE(connected_device, nullptr) << "the virtual board was not found";
    ASSERT_EQ(connected_device->usage, usage);
}

std::string LoaderWindowTest::status_text() const
{
    return main_frame->GetStatusBar()->GetStatusText(0).utf8_string();
}

// Compares from index 9 upwards and returns the first match, so lower-numbered images are never
// reported.
int LoaderWindowTest::shown_image_index() const
{
    wxBitmap shown = picture_control->GetBitmap();
    for (int i = 9; i < EMBEDDED_IMAGE_COUNT; ++i) {
        if (same_pixels(shown, load_image(i))) return i;
    }
    return -1;
}

bool LoaderWindowTest::logged(const std::string& line) const
{
    return count_logged(line) > 0;
}

int LoaderWindowTest::count_logged(const std::string& line) const
{
    int n = 0;
    for (const std::string& l : log_lines) n += l == line;
    return n;
}

// Keeps each record within one 64 KiB segment. With address 0xFFF8 and count 20, the first data
// record is cut from 16 bytes to 8; the address then reaches 0x10000, a new upper-address record
// is written, and the other 12 bytes follow. A count of 0 gives just the end record.
std::string hex_text(uint32_t address, uint32_t count, uint8_t value)
{
    std::string text;
    char line[80];
    uint32_t segment = 0xFFFFFFFF;
    while (count > 0) {
        uint32_t upper = address >> 16;
        if (upper != segment) {  // extended linear address record
            unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
            std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
            text += line;
            segment = upper;
        }
        uint32_t n = count < 16 ? count : 16;
        uint32_t low = address & 0xFFFF;
        if (low + n > 0x10000) n = 0x10000 - low;
        unsigned sum = n + (low >> 8) + (low & 0xFF);
        std::snprintf(line, sizeof line, ":%02X%04X00", n, low);
        text += line;
        for (uint32_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%02X", value);
            text += line;
            sum += value;
        }
        // Two's complement of the byte sum: 16 bytes of 0x5A at address 0 add up to 0x5B0, so the
        // checksum is 0x50. The outer mask turns 0x100 into 00 when the low byte is zero.
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
        address += n;
        count -= n;
    }
    return text + ":00000001FF\n";
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Two invalid bitmaps count as different. The size test must precede memcmp, which reads both
// buffers with a length taken from the first.
bool same_pixels(const wxBitmap& a, const wxBitmap& b)
{
    if (!a.IsOk() || !b.IsOk()) return false;
    wxImage ia = a.ConvertToImage(), ib = b.ConvertToImage();
    if (ia.GetSize() != ib.GetSize()) return false;
    const size_t n = static_cast<size_t>(ia.GetWidth()) * ia.GetHeight();
    if (std::memcmp(ia.GetData(), ib.GetData(), n * 3) != 0) return false;
    if (ia.HasAlpha() != ib.HasAlpha()) return false;
    return !ia.HasAlpha() || std::memcmp(ia.GetAlpha(), ib.GetAlpha(), n) == 0;
}

// Handlers run before this returns, so a test can check the outcome on the next line.
void send_command(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    main_frame->ProcessWindowEvent(event);
}
