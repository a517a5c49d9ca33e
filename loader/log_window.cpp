// The verbose log window, the sink of verbose_log, and the About box.
#include <cstring>

#include <wx/log.h>
#include <wx/msgdlg.h>

#include "loader/display_text.h"
#include "loader/main_frame.h"
#include "platform/verbose_log.h"

wxLogWindow* log_window = nullptr;
bool log_window_first_show = true;

const char* const ABOUT_TEXT =
    "Zintra Loader 1.21\n"
    "\n"
    "Programs Zintra boards through their USB bootloader:\n"
    "choose a HEX file, press the board's button, and the\n"
    "Loader writes the file and starts the new program.\n"
    "\n"
    "Copyright (c) 2026 Oskor";

// One entry per call; the log window adds the time of day.
static void log_window_sink(const char* line)
{
    wxLogMessage("%s", display_text(line, std::strlen(line)));
}

void create_log_window(MyFrame* frame)
{
    log_window = new wxLogWindow(frame, "Verbose Information", false, false);
    // The log window already put itself in front of the earlier target, which
    // it keeps (and never passes to); this only makes that explicit.
    wxLog::SetActiveTarget(log_window);
    verbose_log_set_sink(log_window_sink);
}

void MyFrame::verbose_info_command(wxCommandEvent&)
{
    verbose_log("Verbose Info event");
    wxFrame* log_frame = log_window != nullptr ? log_window->GetFrame() : nullptr;
    if (log_frame == nullptr) return;
    if (log_window_first_show) {
        wxPoint position = GetPosition();
        wxSize size = GetSize();
        log_frame->Move(position.x, position.y + size.y - 40);
        log_window_first_show = false;
    }
    log_window->Show(true);
}

void MyFrame::about_command(wxCommandEvent&)
{
    wxMessageDialog box(this, ABOUT_TEXT, "About Zintra Loader", wxOK | wxICON_INFORMATION);
    box.ShowModal();
}
