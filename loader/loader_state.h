// Process-wide state of the Loader and the routines through which its parts
// meet.  Each routine is defined in the file named beside it.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/board_models.h"
#include "loader/current_file.h"  // current_directory, current_file_name
#include "operation/operation.h"  // OPERATION_PROGRAM, OPERATION_REBOOT

class MyFrame;
class RemoteLoader;
class wxTimer;
class wxDialog;

extern MyFrame* main_frame;        // main_frame.cpp
extern wxDialog* progress_dialog;  // main_frame.cpp: ids 10000 (text), 10001 (gauge)

// file_loading.cpp
extern int file_readable;
extern int64_t file_mtime;
// The last load found the file still being written (it changed while it was
// read, or it is young and has no end-of-file record yet): not readable for
// now, and the poll loads it again.
extern bool file_settling;
// A board that arrived in automatic mode waits for the file to settle; the
// poll programs it once the file is readable.
extern bool program_when_settled;
void load_current_file();
// load_current_file, but without reading the file again when the image holds
// a complete reading of it and it is still the same file with the same size
// and modification time: the status line and the checks are made from that
// reading.
void load_current_file_unless_held();
int64_t file_modification_time(const std::string& directory, const std::string& file_name);
// A file loaded while an operation runs is read into a second image so that
// the one being written stays put; end_operation makes it the image.
void apply_pending_image();

// presence.cpp
// The connected board in bootloader mode, or nullptr.  Held by the presence
// poll; the operation controller closes and reopens it during an operation.
extern BootloaderDevice* connected_device;
// current_code_size and current_block_size of the connected board.
int32_t current_code_size();
int32_t current_block_size();
extern bool auto_mode;
extern uint32_t online_count;
extern uint32_t offline_count;
void on_poll_timer();
void check_presence();
// Whether the connected board is still attached.  One that has gone is
// closed and counted as gone, as the poll does; false also without a board.
bool connected_board_present();
// Arrivals and departures seen so far.  Unchanged across a message box, it
// says the connected board is still the one the box was about (a closed
// record's address may well come back for the next board).
inline uint64_t presence_changes()
{
    return uint64_t(online_count) + offline_count;
}

// device_notices.cpp: the poll's work at once when a HID device comes or
// goes, from construction until the window closes.
void start_device_notices();
void stop_device_notices();

// operation.cpp: the Loader's one operation (operation/operation.h).
extern int& operation_state;
extern int& update_holdoff;
extern unsigned& wait_rounds;
// Where the board that the last reboot request took away is plugged in;
// the reboot-too-soon timer is about that board.
extern std::string rebooted_location;
void start_operation(int kind);
bool operation_step();  // one idle step; true when another step should follow
void set_progress_text(const char* text);

// picture.cpp
enum {
    PICTURE_NO_BOARD = 9,
    PICTURE_READY = 10,
    PICTURE_ERROR = 11,
    PICTURE_COMPLETE = 12,
    PICTURE_UNABLE_TO_REBOOT = 13,
    PICTURE_REBOOTED = 14
};
void show_picture(int picture_state);
void end_operation(int picture_state, int duration_ms);
void refresh_commands();
extern wxTimer* redraw_timer;
extern wxTimer* reboot_too_soon_timer;
extern wxTimer* poll_timer;

// remote_loader.cpp: what the remote-control commands work on, for the
// server (remote_server.h).
RemoteLoader* remote_loader();
