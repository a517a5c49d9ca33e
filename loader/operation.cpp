// The Loader's front end of the operation core (operation/): its one
// operation on the connected board, stepped from the window's idle events,
// with the progress dialog, the message boxes that the checks ask, automatic
// mode and the result pictures.
#include "loader/loader_state.h"

#include <chrono>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "loader/current_file.h"
#include "loader/main_frame.h"
#include "operation/operation.h"
#include "platform/verbose_log.h"

constexpr int PROGRESS_TEXT_ID = 10000;
constexpr int PROGRESS_GAUGE_ID = 10001;
constexpr int REBOOT_TOO_SOON_MS = 1000;

std::string rebooted_location;

namespace {

wxGauge* progress_gauge()
{
    if (progress_dialog == nullptr) return nullptr;
    return wxDynamicCast(progress_dialog->FindWindow(PROGRESS_GAUGE_ID), wxGauge);
}

}  // namespace

void set_progress_text(const char* text)
{
    if (progress_dialog == nullptr) return;
    wxStaticText* label = wxDynamicCast(progress_dialog->FindWindow(PROGRESS_TEXT_ID), wxStaticText);
    if (label == nullptr) return;
    // Said again for the second block of each operation.  The control spans
    // the dialog and centres its text itself (create_progress_dialog), so a
    // new text needs no layout; the dialog draws it with its next frame:
    // forcing that drawing at once waited for a round trip to the display
    // while the board waited for its next block.
    const wxString label_text(text != nullptr ? text : "");
    if (label->GetLabel() != label_text) label->SetLabel(label_text);
}

namespace {

// Every end of an operation: a writer image it did not send is dropped with it.
void finish(int picture_state, int duration_ms)
{
    eeprom_writer_discard();
    end_operation(picture_state, duration_ms);
}

// The gauge counts a block a millisecond; redrawing it that often cost more
// than writing the block.  The count is kept here and shown at most ten
// times a second (the eye sees it move steadily), and always when it
// reaches the range or the dialog goes.  Each redraw is a turn of drawing
// and a round trip to the display between two blocks, while the board
// waits: at 20 ms a block, a redraw every 20 ms came after every block.
constexpr auto GAUGE_REDRAW_INTERVAL = std::chrono::milliseconds(100);

class WindowFrontEnd : public OperationFrontEnd {
public:
    void refuse_file_for_another_board(int elf_size, int board_size) override
    {
        verbose_log("Incompatible file, showing warning dialog");
        std::string text = "Error: \"" + current_file_name + "\" is not compiled for this board.\n\nCompiled for:  \"" +
                           board_name(elf_size) + "\"\nThis board is:  \"" + board_name(board_size) +
                           "\"\n\nYou must configure and recompile for the correct board type.\n\n"
                           "To change the board configuration using a Makefile, edit the MCU variable "
                           "inside the Makefile.\n\n"
                           "To change the board configuration using the Arduino IDE, use the "
                           "Tools -> Boards menu.";
        // One button, Cancel, that only dismisses the box.  Asked for with
        // wxCANCEL alone, wxGTK adds an OK button beside it, which reads as
        // "go ahead" though nothing is written: the box's one button is its
        // OK button labelled Cancel instead.
        wxMessageDialog dialog(main_frame, text, "File Compatibility Error", wxOK | wxICON_ERROR | wxCENTRE);
        dialog.SetOKLabel("Cancel");
        dialog.ShowModal();
        if (auto_mode) {
            auto_mode = false;
            refresh_commands();
        }
    }

    bool accept_file_too_large() override
    {
        int answer = wxMessageBox(
            "The file contains data beyond the maximum usable\n"
            "address.  If you continue, only the portion which\n"
            "fits within the chip will be programmed.  All other\n"
            "data will be ignored.\n",
            "File Too Large", wxOK | wxCANCEL | wxICON_QUESTION, main_frame);
        return answer != wxCANCEL;
    }

    void began() override
    {
        // The picture on show stays until the operation ends.
        if (redraw_timer != nullptr && redraw_timer->IsRunning()) redraw_timer->Stop();
        refresh_commands();
    }

    void progress_show() override
    {
        if (progress_dialog == nullptr) return;
        centre_progress_dialog();
        progress_dialog->Show();
        progress_dialog->Raise();
    }

    void progress_hide() override
    {
        if (gauge_behind_) show_gauge_value();
        if (progress_dialog != nullptr) progress_dialog->Hide();
    }

    void progress_range(int range) override
    {
        gauge_value_ = 0;
        gauge_range_ = range;
        gauge_behind_ = false;
        if (wxGauge* gauge = progress_gauge()) {
            gauge->SetValue(0);
            gauge->SetRange(range);
        }
    }

    void progress_value(int value) override
    {
        gauge_value_ = value;
        show_gauge_value();
    }

    void progress_advance() override
    {
        gauge_value_++;
        gauge_behind_ = true;
        if (gauge_value_ >= gauge_range_ || std::chrono::steady_clock::now() - gauge_shown_at_ >= GAUGE_REDRAW_INTERVAL)
            show_gauge_value();
    }

    void progress_text(const char* text) override { set_progress_text(text); }

    // In automatic mode a written board is rebooted; otherwise it stays.
    bool reboot_when_written() override { return auto_mode; }

    void finished(const Operation& op, OperationOutcome outcome) override
    {
        switch (outcome) {
        case OperationOutcome::failed:
            auto_mode = false;
            finish(PICTURE_ERROR, 4000);
            break;
        case OperationOutcome::written: finish(PICTURE_COMPLETE, 1500); break;
        case OperationOutcome::not_rebooted:
            auto_mode = false;
            finish(PICTURE_UNABLE_TO_REBOOT, 4000);
            break;
        case OperationOutcome::rebooted:
            rebooted_location = op.left_from;
            if (reboot_too_soon_timer != nullptr) reboot_too_soon_timer->Start(REBOOT_TOO_SOON_MS, wxTIMER_ONE_SHOT);
            finish(PICTURE_REBOOTED, 1200);
            break;
        }
    }

private:
    // The toolkit's centring asks the display server for the monitor, its
    // work area and both windows' places: a dozen round trips while the
    // board waits for its first block.  A dialog centred once stays centred
    // while neither it nor the main window has moved or changed its size
    // (the toolkit keeps both windows' places from the server's notices).
    void centre_progress_dialog()
    {
        const wxRect parent = main_frame != nullptr ? main_frame->GetRect() : wxRect();
        if (centred_ && parent == centred_on_ && progress_dialog->GetRect() == centred_at_) return;
        progress_dialog->Centre(wxBOTH);
        centred_ = true;
        centred_on_ = parent;
        centred_at_ = progress_dialog->GetRect();
    }

    void show_gauge_value()
    {
        gauge_behind_ = false;
        gauge_shown_at_ = std::chrono::steady_clock::now();
        if (wxGauge* gauge = progress_gauge()) gauge->SetValue(gauge_value_);
    }

    int gauge_value_ = 0;
    int gauge_range_ = 0;
    bool gauge_behind_ = false;  // the control shows less than gauge_value_
    std::chrono::steady_clock::time_point gauge_shown_at_;
    bool centred_ = false;
    wxRect centred_on_;  // the main window's place and size then
    wxRect centred_at_;  // the dialog's
};

WindowFrontEnd window_front_end;

// The one operation, on the connected board and the writer image that the
// last cross-check prepared.
Operation loader_operation(connected_device, eeprom_writer_length, eeprom_write_offset, &window_front_end);

}  // namespace
int& operation_state = loader_operation.state;
int& update_holdoff = loader_operation.update_holdoff;
unsigned& wait_rounds = loader_operation.wait_rounds;

namespace {

void refuse_unreadable_file()
{
    verbose_log("attempt to start program operation, but file is not readable");
    wxMessageBox("Unable to program because the file is not readable\n", "File Error", wxOK | wxICON_ERROR, main_frame);
}

}  // namespace

// What the checks were made on: a "file:" command or the poll, run by the
// event loop of a message box, may load another file meanwhile.
struct CheckedFile {
    std::string directory, name;
    int64_t mtime;
    bool operator==(const CheckedFile& other) const
    {
        return directory == other.directory && name == other.name && mtime == other.mtime;
    }
};

namespace {

CheckedFile checked_file()
{
    return {current_directory, current_file_name, file_mtime};
}

// A file still being written is not refused with a box: automatic mode
// programs the waiting board once the file has settled (the poll).
bool wait_for_settling_file()
{
    if (!file_settling) return false;
    verbose_log("file is still being written, the board waits for it");
    if (auto_mode) program_when_settled = true;
    return true;
}

// The checks of a program operation; false when it must not start.
bool program_may_start()
{
    if (!file_readable) {
        if (!wait_for_settling_file()) refuse_unreadable_file();
        return false;
    }
    for (;;) {
        load_current_file_unless_held();
        // Readable a moment ago is not enough: programming what a failed
        // read left in the image would write a broken program.  A complete
        // reading of the file as it still is counts; any other is redone.
        if (!file_readable) {
            if (!wait_for_settling_file()) refuse_unreadable_file();
            return false;
        }
        int elf_size = elf_cross_check(elf_file_beside(current_file_path()));
        const CheckedFile asked_about = checked_file();
        if (check_program_file(window_front_end, elf_size, current_code_size(), &firmware_image) != FileCheck::accepted)
            return false;
        if (checked_file() == asked_about) return true;
        // The user accepted a file that is no longer the one in the image:
        // check the one that is.
        verbose_log("file changed while asking, checking it again");
        if (!file_readable) {
            if (!wait_for_settling_file()) refuse_unreadable_file();
            return false;
        }
    }
}

void refuse_absent_board()
{
    verbose_log("attempt to start program operation, device is not online!");
}

}  // namespace

void start_operation(int kind)
{
    if (operation_state != 0) return;
    program_when_settled = false;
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
    operation_begin(loader_operation, kind);
    wxWakeUpIdle();
}

bool operation_step()
{
    return operation_step(loader_operation);
}
