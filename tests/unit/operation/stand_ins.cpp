/*
 * Answers the controller's calls to the HID layer, the ELF reader and the window from two global
 * scripts, board and window, and records those calls in the same objects. A board's handle is its
 * generation number, so a device opened before the board left is recognised as stale afterwards.
 * Leaving and returning advance through the calls themselves: online questions count down to the
 * departure and failed opens count up to the return, with no real time passing.
 */
#include "scripted_board.h"

#include <cstring>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "bootloader/block_protocol.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "loader/loader_state.h"
#include "platform/process.h"

ScriptedBoard board;
WindowStandIns window;

// Restores the scripts only; the loader's own globals and an open connected_device stay as they
// are. The generation starts at 1 again, so a device kept open across a reset could count as
// current.
void reset_stand_ins()
{
    board = ScriptedBoard();
    window = WindowStandIns();
}

int total_sleep_ms()
{
    int total = 0;
    for (int ms : board.sleeps) total += ms;
    return total;
}

// --- HID layer -----------------------------------------------------------

namespace {

plat_hid* handle_of_generation(int generation)
{
    return reinterpret_cast<plat_hid*>(static_cast<intptr_t>(generation));
}

// All three conditions matter: a device opened in generation 1 stays dead after the board has left
// and come back as generation 2.
bool current(const BootloaderDevice* device)
{
    return device != nullptr && board.attached && device->handle == handle_of_generation(board.generation);
}

void leave()
{
    board.attached = false;
    board.leaving = -1;
    board.generation++;
    board.failed_opens = 0;
}

const char* const OTHER_LOCATION = "1-2";
// Generations start at 1 and count upwards, so -1 cannot collide with a handle of the scripted
// board.
plat_hid* const other_handle = reinterpret_cast<plat_hid*>(static_cast<intptr_t>(-1));

// A null location is a scan for any board. The other board is tried first, but just while this one
// is away. With failed_opens_before_return at 3, three calls return null and the fourth brings the
// board back; the setting then falls to -1, so a later departure is final unless the script
// changes it. A pending update takes effect at that return.
BootloaderDevice* open_board(const std::string* location)
{
    board.open_attempts++;
    if (!board.attached && board.other_waiting && (location == nullptr || *location == OTHER_LOCATION)) {
        board.other_opens++;
        BootloaderDevice* other = new BootloaderDevice;
        other->handle = other_handle;
        other->usage = board.usage;
        other->version = 102;
        other->location = OTHER_LOCATION;
        return other;
    }
    if (location != nullptr && !location->empty() && *location != board.location) return nullptr;
    if (!board.attached) {
        if (board.failed_opens_before_return < 0 || board.failed_opens < board.failed_opens_before_return) {
            board.failed_opens++;
            return nullptr;
        }
        board.attached = true;
        board.failed_opens_before_return = -1;
        if (board.updating) {
            board.version = board.version_after_update;
            board.updating = false;
        }
    }
    board.opens++;
    BootloaderDevice* device = new BootloaderDevice;
    device->handle = handle_of_generation(board.generation);
    device->usage = board.usage;
    device->version = board.version;
    device->location = board.location;
    return device;
}

}  // namespace

BootloaderDevice* hid_open_bootloader()
{
    return open_board(nullptr);
}

BootloaderDevice* hid_open_bootloader_at(const std::string& location)
{
    return open_board(&location);
}

BootloaderDevice* hid_open_bootloader_at(const std::string& location, BoardAccess, int* status)
{
    BootloaderDevice* device = open_board(&location);
    if (status != nullptr) *status = device != nullptr ? 0 : -1;
    return device;
}

void hid_close(BootloaderDevice* device)
{
    if (device == nullptr) return;
    board.closes++;
    delete device;
}

// With leaving at 2, two questions are answered with 0 and the third makes the board leave and
// returns -1.
int hid_device_online(BootloaderDevice* device)
{
    board.online_queries++;
    if (!current(device)) return -1;
    if (board.leaving == 0) {
        leave();
        return -1;
    }
    if (board.leaving > 0) board.leaving--;
    return 0;
}

// A write to this board is recorded before it is judged, so failed and stale writes appear in
// writes too, and fail_write counts them.
int hid_write_block(BootloaderDevice* device, uint32_t address, const uint8_t* data)
{
    int32_t bs = device_block_size(device);
    BlockWrite write{address, {}};
    if (bs > 0) write.data.assign(data, data + bs);
    if (device != nullptr && device->handle == other_handle) {
        board.other_writes++;
        return 0;
    }
    board.writes.push_back(write);
    if (!current(device)) return -1;
    if (static_cast<int>(board.writes.size()) - 1 == board.fail_write) {
        if (board.unplug_on_fail) {
            leave();
            board.failed_opens_before_return = -1;
        }
        return -1;
    }
    if ((address == REBOOT_ADDRESS || address == UPDATE_TRIGGER_ADDRESS) && !board.ignores_reboot) {
        board.leaving = board.online_answers_before_leaving;
        board.updating = address == UPDATE_TRIGGER_ADDRESS;
    }
    return 0;
}

void hid_set_clock(const HidClock*) {}

void plat_sleep_ms(int milliseconds)
{
    board.sleeps.push_back(milliseconds);
}

// --- ELF reader ----------------------------------------------------------

int elf_cross_check(const std::string& elf_path)
{
    window.elf_paths.push_back(elf_path);
    if (window.eeprom_length > 0) {
        // Starts 1, 8, 15, so writer blocks can be told from the firmware pattern the tests use.
        for (int i = 0; i < window.eeprom_length; i++) eeprom_writer_image[i] = static_cast<uint8_t>(i * 7 + 1);
        eeprom_writer_length = window.eeprom_length;
        eeprom_write_offset = 0;
    }
    return window.elf_size;
}

// Only reached through eeprom_writer_prepare, which elf_cross_check above
// never calls.
int elf_eeprom_data(uint8_t*, int)
{
    return 0;
}

// --- window --------------------------------------------------------------

MyFrame* main_frame = nullptr;
wxDialog* progress_dialog = nullptr;
wxTimer* redraw_timer = nullptr;
wxTimer* reboot_too_soon_timer = nullptr;
wxTimer* poll_timer = nullptr;
int file_readable = 0;
int64_t file_mtime = 0;
bool file_settling = false;

void load_current_file()
{
    window.loads++;
    file_readable = window.readable;
    file_mtime = window.mtime;
    file_settling = window.settling;
}

// The controller's own reading: what a load finds is scripted, so whether
// the file was held or read again is the window's tests' concern.
void load_current_file_unless_held()
{
    load_current_file();
}

int64_t file_modification_time(const std::string&, const std::string&)
{
    window.mtime_queries++;
    return window.mtime;
}

void show_picture(int picture_state)
{
    window.pictures.push_back(picture_state);
}

void end_operation(int picture_state, int duration_ms)
{
    window.ends.push_back({picture_state, duration_ms});
    // The state returns to idle before the refresh, as a finished operation must allow the next
    // start.
    operation_state = 0;
    refresh_commands();
}

void refresh_commands()
{
    window.refreshes++;
}
