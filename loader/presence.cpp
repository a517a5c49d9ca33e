// Board presence: the four-times-a-second poll that notices a changed file
// and boards entering or leaving bootloader mode, and automatic mode with its
// safety rule against an endless reprogramming loop.
#include "loader/loader_state.h"

#include <wx/msgdlg.h>
#include <wx/timer.h>

#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "loader/current_file.h"
#include "loader/main_frame.h"
#include "platform/verbose_log.h"

BootloaderDevice* connected_device = nullptr;

int32_t current_code_size()
{
    return current_code_size(connected_device);
}

int32_t current_block_size()
{
    return current_block_size(connected_device);
}

bool auto_mode = false;
uint32_t online_count = 0;
uint32_t offline_count = 0;

namespace {

bool timer_running(const wxTimer* timer)
{
    return timer != nullptr && timer->IsRunning();
}

}  // namespace

bool program_when_settled = false;

void on_poll_timer()
{
    if (operation_state != 0) return;
    if (!current_file_name.empty()) {
        int64_t mtime = file_modification_time(current_directory, current_file_name);
        if (file_settling) {
            load_current_file();
        } else if (mtime != file_mtime) {
            verbose_log("file changed");
            load_current_file();
        }
    }
    check_presence();
    if (program_when_settled && !file_settling && operation_state == 0) {
        program_when_settled = false;
        if (file_readable && auto_mode && connected_device != nullptr) {
            verbose_log("file complete, programming the waiting board");
            start_operation(OPERATION_PROGRAM);
        }
    }
}

static const char* const auto_disabled_text =
    "Automatic mode has been disabled, because\n"
    "the board returned to bootloader mode very\n"
    "quickly.  This is a safety feature to prevent\n"
    "an endless loop of continuously reprogramming\n"
    "when the file is blank or contains code that\n"
    "code that quits or 'crashes' in a way which\n"
    "jumps to the bootloader.\n"
    "\n"
    "If your code intentionally jumps to the\n"
    "bootloader expecting an automatic update,\n"
    "please add a 2 second delay to avoid\n"
    "this automatic mode safety feature\n";

bool connected_board_present()
{
    if (connected_device == nullptr) return false;
    if (hid_device_online(connected_device) == 0) return true;
    verbose_log("Device went offline");
    offline_count++;
    program_when_settled = false;
    hid_close(connected_device);
    connected_device = nullptr;
    // A running redraw timer is showing a result picture; its end shows
    // the idle picture that matches presence at that time.
    if (!timer_running(redraw_timer)) show_picture(PICTURE_NO_BOARD);
    refresh_commands();
    return false;
}

void check_presence()
{
    if (operation_state != 0) return;

    if (connected_device != nullptr) {
        connected_board_present();
        return;
    }

    BootloaderDevice* device = hid_open_bootloader();
    if (device == nullptr) return;
    connected_device = device;
    int32_t code_size = current_code_size();
    verbose_log("Device came online, code_size = %d", code_size);
    verbose_log("Board is: %s, version %.02f", board_name(current_code_size()),
                device_version(connected_device) / 100.0);
    online_count++;
    // The status line is made again for the new board, whose code size
    // decides the share used and the too-large mark; the file itself is
    // read again only when it is no longer the one the image holds (a
    // "file:" command just before the board's reboot has read it, and a
    // sketch of 256 KiB costs milliseconds to read while the board waits).
    load_current_file_unless_held();

    // The rule is about the board the Loader has just rebooted coming
    // straight back; another board that was waiting meanwhile is served.
    const bool came_back =
        rebooted_location.empty() || device->location.empty() || device->location == rebooted_location;
    if (auto_mode && timer_running(reboot_too_soon_timer) && came_back) {
        verbose_log("reboot too soon timer still running, oh no!");
        auto_mode = false;
        refresh_commands();
        const uint64_t seen = presence_changes();
        wxMessageBox(auto_disabled_text, "Auto Mode Disabled", wxOK | wxICON_EXCLAMATION, main_frame);
        // The box ran the event loop: the poll may have seen this board leave
        // (and another arrive), or a remote "auto:on" may have started an
        // operation on it.  The picture and commands are theirs to set now.
        if (operation_state != 0 || presence_changes() != seen) return;
    }
    if (!timer_running(redraw_timer)) show_picture(PICTURE_READY);
    if (auto_mode) {
        start_operation(OPERATION_PROGRAM);
        return;
    }
    refresh_commands();
}
