// The operation controller: whether an operation may start, and the state
// machine that carries it out one step per idle event, so that the window
// stays responsive and the gauge moves while blocks are written.
//
// States: 1 program, 2 reboot, 3 reboot into the EEPROM writer, 4 wait for
// the board after the EEPROM writer, 5 write the bootloader updater, 6 trigger
// the update, 7 wait for the updated bootloader.
#include "loader/loader_state.h"

#include <chrono>
#include <cstring>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "bootloader/block_protocol.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "firmware/current_file.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "loader/main_frame.h"
#include "platform/process.h"
#include "platform/verbose_log.h"

int operation_state = 0;
int update_holdoff = 0;
unsigned wait_rounds = 0;

constexpr int BLOCK_BUFFER_SIZE = 1024;
constexpr int PROGRESS_TEXT_ID = 10000;
constexpr int PROGRESS_GAUGE_ID = 10001;
constexpr int UPDATE_GAUGE_RANGE = 80;
constexpr int REBOOT_TOO_SOON_MS = 1000;

std::string rebooted_location;

// Where the board that left for a detour (states 4 and 7) is plugged in:
// only that board may be taken up again.  Another board in bootloader mode
// has had none of this operation's checks; it waits for the poll.
static std::string detour_location;

static uint8_t block_buffer[BLOCK_BUFFER_SIZE];
static const uint8_t zero_block[BLOCK_BUFFER_SIZE] = {};

static wxGauge* progress_gauge() {
    if (progress_dialog == nullptr) return nullptr;
    return wxDynamicCast(progress_dialog->FindWindow(PROGRESS_GAUGE_ID), wxGauge);
}

// The gauge counts a block a millisecond; redrawing it that often cost more
// than writing the block.  The count is kept here and shown at most every
// 20 ms, and always when it reaches the range or the dialog goes.
constexpr auto GAUGE_REDRAW_INTERVAL = std::chrono::milliseconds(20);
static int gauge_value = 0;
static int gauge_range = 0;
static bool gauge_behind = false;  // the control shows less than gauge_value
static std::chrono::steady_clock::time_point gauge_shown_at;

static void show_gauge_value() {
    gauge_behind = false;
    gauge_shown_at = std::chrono::steady_clock::now();
    if (wxGauge* gauge = progress_gauge()) gauge->SetValue(gauge_value);
}

static void set_gauge(int value) {
    gauge_value = value;
    show_gauge_value();
}

static void reset_gauge(int range) {
    gauge_value = 0;
    gauge_range = range;
    gauge_behind = false;
    if (wxGauge* gauge = progress_gauge()) {
        gauge->SetValue(0);
        gauge->SetRange(range);
    }
}

static void advance_gauge() {
    gauge_value++;
    gauge_behind = true;
    if (gauge_value >= gauge_range || std::chrono::steady_clock::now() - gauge_shown_at >= GAUGE_REDRAW_INTERVAL)
        show_gauge_value();
}

static void hide_progress() {
    if (gauge_behind) show_gauge_value();
    if (progress_dialog != nullptr) progress_dialog->Hide();
}

void set_progress_text(const char* text) {
    if (progress_dialog == nullptr) return;
    wxStaticText* label = wxDynamicCast(progress_dialog->FindWindow(PROGRESS_TEXT_ID), wxStaticText);
    if (label == nullptr) return;
    label->SetLabel(text != nullptr ? text : "");
    label->Update();
    if (wxSizer* sizer = progress_dialog->GetSizer()) sizer->Layout();
}

static void forget_board() {
    hid_close(connected_device);
    connected_device = nullptr;
}

bool wait_until_offline() {
    verbose_log("begin wait_until_offline");
    constexpr int attempts = 50;
    for (int attempt = 1;; attempt++) {
        if (hid_device_online(connected_device) != 0) {
            verbose_log("offline, waited %d", attempt - 1);
            return true;
        }
        if (attempt >= attempts) {
            verbose_log("offline failed, timeout after %d", attempts);
            return false;
        }
        plat_sleep_ms(50);
    }
}

// Asks the user whether to go on with a file that has data beyond the chip;
// false when the user cancelled.
static bool accept_file_too_large() {
    verbose_log("file contains data beyond chip capacity");
    int answer = wxMessageBox("The file contains data beyond the maximum usable\n"
                              "address.  If you continue, only the portion which\n"
                              "fits within the chip will be programmed.  All other\n"
                              "data will be ignored.\n",
                              "File Too Large", wxOK | wxCANCEL | wxICON_QUESTION, main_frame);
    if (answer == wxCANCEL) return false;
    verbose_log("user accepted file too large!");
    return true;
}

static void refuse_incompatible_file(int elf_size, int board_size) {
    verbose_log("Incompatible file, showing warning dialog");
    std::string text = "Error: \"" + current_file_name +
                       "\" is not compiled for this board.\n\nCompiled for:  \"" + board_name(elf_size) +
                       "\"\nThis board is:  \"" + board_name(board_size) +
                       "\"\n\nYou must configure and recompile for the correct board type.\n\n"
                       "To change the board configuration using a Makefile, edit the MCU variable "
                       "inside the Makefile.\n\n"
                       "To change the board configuration using the Arduino IDE, use the "
                       "Tools -> Boards menu.";
    wxMessageDialog dialog(main_frame, text, "File Compatibility Error", wxCANCEL | wxICON_ERROR | wxCENTRE);
    dialog.ShowModal();
    if (auto_mode) {
        auto_mode = false;
        refresh_commands();
    }
}

static void refuse_unreadable_file() {
    verbose_log("attempt to start program operation, but file is not readable");
    wxMessageBox("Unable to program because the file is not readable\n", "File Error",
                 wxOK | wxICON_ERROR, main_frame);
}

// What the checks were made on: a "file:" command or the poll, run by the
// event loop of a message box, may load another file meanwhile.
struct CheckedFile {
    std::string directory, name;
    int64_t mtime;
    bool operator==(const CheckedFile& other) const {
        return directory == other.directory && name == other.name && mtime == other.mtime;
    }
};

static CheckedFile checked_file() {
    return {current_directory, current_file_name, file_mtime};
}

// The checks of a program operation; false when it must not start.
static bool program_may_start() {
    if (!file_readable) {
        refuse_unreadable_file();
        return false;
    }
    for (;;) {
        load_current_file();
        // Readable a moment ago is not enough: programming what a failed
        // read left in the image would write a broken program.
        if (!file_readable) {
            refuse_unreadable_file();
            return false;
        }
        int elf_size = elf_cross_check();
        verbose_log("Code size from .elf file = %d", elf_size);
        int board_size = current_code_size();
        if (elf_size > 0 && board_size > 0 && elf_size != board_size) {
            refuse_incompatible_file(elf_size, board_size);
            return false;
        }
        if (!image_range_has_data(board_size, IMAGE_SIZE - 1)) return true;
        const CheckedFile asked_about = checked_file();
        if (!accept_file_too_large()) return false;
        if (checked_file() == asked_about) return true;
        // The user accepted a file that is no longer the one in the image:
        // check the one that is.
        verbose_log("file changed while asking, checking it again");
        if (!file_readable) {
            refuse_unreadable_file();
            return false;
        }
    }
}

static void refuse_absent_board() {
    verbose_log("attempt to start program operation, device is not online!");
}

void start_operation(int kind) {
    if (operation_state != 0) return;
    // The poll's last look may be a while ago (a message box may have held
    // everything since): ask the board itself.
    if (!connected_board_present()) {
        refuse_absent_board();
        return;
    }
    if (kind == OPERATION_PROGRAM) {
        const uint64_t seen = presence_changes();
        const bool may_start = program_may_start();
        // A message box runs the event loop: meanwhile a remote command may
        // have started an operation (the writer image is then that
        // operation's own), or the poll may have lost the board or found
        // another, which the checks were not made on.
        if (operation_state != 0) return;
        if (!may_start) {
            eeprom_writer_discard();
            return;
        }
        if (presence_changes() != seen || !connected_board_present()) {
            eeprom_writer_discard();
            refuse_absent_board();
            return;
        }
    }
    verbose_log("begin operation");
    if (redraw_timer != nullptr && redraw_timer->IsRunning()) redraw_timer->Stop();
    block_cursor = -1;
    operation_state = kind;
    refresh_commands();
    if (kind == OPERATION_PROGRAM && progress_dialog != nullptr) {
        reset_gauge(image_count_blocks());
        set_progress_text("Erasing...");
        progress_dialog->Centre(wxBOTH);
        progress_dialog->Show();
        progress_dialog->Raise();
    }
    wxWakeUpIdle();
}

// Every end of an operation: a writer image it did not send is dropped with it.
static void finish(int picture_state, int duration_ms) {
    eeprom_writer_discard();
    end_operation(picture_state, duration_ms);
}

// Shared end of a failed block write (states 1 and 5).
static void write_failure() {
    verbose_log("program: write error");
    // A board that vanished is closed without counting it as offline: this
    // operation, not the presence poll, lost it.
    if (hid_device_online(connected_device) != 0) forget_board();
    hide_progress();
    auto_mode = false;
    finish(PICTURE_ERROR, 4000);
}

// The block size of the attached model, or 0 when it cannot be sent from the
// block buffer.
static int block_size_for_buffer() {
    int32_t bs = current_block_size();
    return (bs > 0 && bs <= BLOCK_BUFFER_SIZE) ? bs : 0;
}

static bool start_bootloader_update() {
    int32_t code_size = device_code_size(connected_device);
    if (code_size != 0x20000 && code_size != 0xF800) return false;
    if (device_version(connected_device) > 101 || update_holdoff != 0) return false;
    const UpdaterImage* updater = updater_for_code_size(code_size);
    if (updater == nullptr) return false;
    update_select(updater);
    update_target_version = updater->target_version;
    verbose_log("Bootloader upgrade: %.02f -> %.02f", device_version(connected_device) / 100.0,
                update_target_version / 100.0);
    operation_state = 5;
    block_cursor = -1;
    reset_gauge(UPDATE_GAUGE_RANGE);
    set_progress_text("Bootloader Update");
    return true;
}

// Copies one block of the EEPROM writer image from the offset; what lies past
// the buffer (never reached with the spare block, but cheap to guard) is 0xFF.
static void read_eeprom_writer_block(int offset, int bs) {
    std::memset(block_buffer, 0xFF, bs);
    int available = static_cast<int>(sizeof eeprom_writer_image) - offset;
    if (offset < 0 || available <= 0) return;
    std::memcpy(block_buffer, eeprom_writer_image + offset, available < bs ? available : bs);
}

static bool program_step() {
    if (connected_device == nullptr) {
        write_failure();
        return false;
    }
    if (start_bootloader_update()) return true;

    if (eeprom_writer_length != 0) {
        if (eeprom_writer_length <= eeprom_write_offset) {
            // The whole writer image is on the board; this step still writes
            // the block at the offset (from the spare 0xFF block), then the
            // board is rebooted into the writer.
            eeprom_writer_length = 0;
            operation_state = 3;
        }
        int bs = block_size_for_buffer();
        if (bs == 0) {
            write_failure();
            return false;
        }
        verbose_log("eeprom, block=%d, bs=%d",
                    static_cast<int>(static_cast<unsigned>(eeprom_write_offset) / static_cast<unsigned>(bs)), bs);
        read_eeprom_writer_block(eeprom_write_offset, bs);
        if (hid_write_block(connected_device, static_cast<uint32_t>(eeprom_write_offset), block_buffer) != 0) {
            write_failure();
            return false;
        }
        if (eeprom_write_offset == 0) set_progress_text("EEPROM");
        eeprom_write_offset += bs;
        return true;
    }

    int index = image_next_block();
    if (index < 0) {
        hide_progress();
        if (auto_mode) {
            operation_state = 2;
            return true;
        }
        finish(PICTURE_COMPLETE, 1500);
        return false;
    }
    int bs = block_size_for_buffer();
    verbose_log("flash, block=%d, bs=%d, auto=%d", index, bs, auto_mode ? 1 : 0);
    if (bs == 0) {
        write_failure();
        return false;
    }
    image_read_block(index * bs, bs, block_buffer);
    if (hid_write_block(connected_device, static_cast<uint32_t>(index * bs), block_buffer) != 0) {
        write_failure();
        return false;
    }
    advance_gauge();
    if (index == 0 || index == 1) set_progress_text("Programming");
    return true;
}

static bool reboot_step() {
    verbose_log("sending reboot");
    if (update_holdoff > 0) update_holdoff--;
    hid_write_block(connected_device, REBOOT_ADDRESS, zero_block);
    if (wait_until_offline()) {
        rebooted_location = connected_device->location;
        forget_board();
        if (reboot_too_soon_timer != nullptr) reboot_too_soon_timer->Start(REBOOT_TOO_SOON_MS, wxTIMER_ONE_SHOT);
        finish(PICTURE_REBOOTED, 1200);
    } else {
        verbose_log("reboot error");
        auto_mode = false;
        finish(PICTURE_UNABLE_TO_REBOOT, 4000);
    }
    return false;
}

// The board has left for the EEPROM writer or the bootloader update.
static void leave_for_detour() {
    detour_location = connected_device->location;
    forget_board();
    wait_rounds = 0;
}

static bool eeprom_wait_step() {
    connected_device = hid_open_bootloader_at(detour_location);
    if (connected_device != nullptr) {
        verbose_log("eeprom write finished, waited %d", wait_rounds);
        operation_state = 1;
        return true;
    }
    wait_rounds++;
    if (wait_rounds <= 99) {
        plat_sleep_ms(50);
        return true;
    }
    verbose_log("timeout waiting for eeprom program");
    hide_progress();
    auto_mode = false;
    finish(PICTURE_ERROR, 4000);
    return false;
}

static bool eeprom_reboot_step() {
    verbose_log("rebooting to eeprom writer");
    hid_write_block(connected_device, REBOOT_ADDRESS, zero_block);
    if (!wait_until_offline()) {
        verbose_log("reboot error");
        auto_mode = false;
        hide_progress();
        finish(PICTURE_UNABLE_TO_REBOOT, 4000);
        return false;
    }
    leave_for_detour();
    operation_state = 4;
    return eeprom_wait_step();
}

static bool update_write_step() {
    int index = update_next_block();
    if (index < 0) {
        operation_state = 6;
        return true;
    }
    int bs = block_size_for_buffer();
    verbose_log("flash, block=%d, bs=%d", index, bs);
    if (bs != 0) update_read_block(static_cast<uint32_t>(index * bs), bs, block_buffer);
    if (bs == 0 || hid_write_block(connected_device, static_cast<uint32_t>(index * bs), block_buffer) != 0) {
        write_failure();
        update_holdoff = 60;
        return false;
    }
    return true;
}

static bool update_trigger_step() {
    hid_write_block(connected_device, UPDATE_TRIGGER_ADDRESS, zero_block);
    if (wait_until_offline()) {
        leave_for_detour();
        operation_state = 7;
        return true;
    }
    verbose_log("reboot error");
    auto_mode = false;
    hide_progress();
    finish(PICTURE_ERROR, 4000);
    update_holdoff = 40;
    return false;
}

static bool update_wait_step() {
    verbose_log("Bootloader update: %.0f%% of estimated 8 seconds", wait_rounds / 80.0 * 100.0);
    set_gauge(wait_rounds > UPDATE_GAUGE_RANGE ? UPDATE_GAUGE_RANGE : static_cast<int>(wait_rounds));
    connected_device = hid_open_bootloader_at(detour_location);
    if (connected_device != nullptr) {
        verbose_log("Bootloader update finished, %.1f seconds", wait_rounds / 10.0);
        verbose_log("Board is: %s, version %.02f", board_name(current_code_size()),
                    device_version(connected_device) / 100.0);
        if (device_version(connected_device) != update_target_version) update_holdoff = 100;
        block_cursor = -1;
        reset_gauge(image_count_blocks());
        set_progress_text("Erasing...");
        operation_state = 1;
        return true;
    }
    wait_rounds++;
    if (wait_rounds <= 299) {
        plat_sleep_ms(100);
        return true;
    }
    verbose_log("timeout waiting for bootloader");
    hide_progress();
    auto_mode = false;
    finish(PICTURE_ERROR, 4000);
    update_holdoff = 25;
    return false;
}

bool operation_step() {
    switch (operation_state) {
    case 1: return program_step();
    case 2: return reboot_step();
    case 3: return eeprom_reboot_step();
    case 4: return eeprom_wait_step();
    case 5: return update_write_step();
    case 6: return update_trigger_step();
    case 7: return update_wait_step();
    default: return false;
    }
}
