// The verbose log window, the sink of verbose_log, and the About box.
//
// An operation logs a line per block, a thousand a second, and the remote
// server two per request; appending and scrolling the text control for
// each cost far more than the block itself.  So the window keeps the lines
// (time-stamped as they come) and appends them in one piece a moment later:
// within 20 ms while it is on show, within 250 ms while hidden, and at once
// when it is shown.  It keeps the newest lines only; whoever wants every
// line installs a sink of verbose_log of its own.
#include <cstring>

#include <wx/frame.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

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

namespace {

constexpr int SHOWN_DELAY_MS = 20;
constexpr int HIDDEN_DELAY_MS = 250;
// Beyond this many lines the oldest go, down to KEPT_LINES (so that trimming
// comes once per few thousand lines, not with every batch).
constexpr int MAX_LINES = 20000;
constexpr int KEPT_LINES = 15000;

class MyLogWindow : public wxLogWindow {
public:
    explicit MyLogWindow(wxWindow* parent) : wxLogWindow(parent, "Verbose Information", false, false)
    {
        if (wxFrame* frame = GetFrame()) {
            flush_timer_.SetOwner(frame);
            frame->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { flush(); }, flush_timer_.GetId());
        }
    }

    // Appends the waiting lines in one piece, as the toolkit's window appends
    // one line, and trims the oldest.
    void flush()
    {
        if (flush_timer_.IsRunning()) flush_timer_.Stop();
        if (pending_.empty() || GetFrame() == nullptr) return;
        pending_.RemoveLast();  // the toolkit's window ends each entry itself
        wxLogWindow::DoLogTextAtLevel(wxLOG_Message, pending_);
        pending_.clear();
        trim();
    }

    void OnFrameDelete(wxFrame* frame) override
    {
        flush_timer_.Stop();
        pending_.clear();
        wxLogWindow::OnFrameDelete(frame);
    }

protected:
    // Every entry, the toolkit's own warnings included, arrives here already
    // time-stamped, so batching keeps both the order and the times.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& message) override
    {
        wxFrame* frame = GetFrame();
        if (level == wxLOG_Trace || frame == nullptr) return;  // the toolkit's window shows no trace either
        pending_ += message;
        pending_ += '\n';
        if (!flush_timer_.IsRunning()) flush_timer_.StartOnce(frame->IsShown() ? SHOWN_DELAY_MS : HIDDEN_DELAY_MS);
    }

private:
    wxTextCtrl* text() const
    {
        for (wxWindow* child : GetFrame()->GetChildren()) {
            if (wxTextCtrl* control = wxDynamicCast(child, wxTextCtrl)) return control;
        }
        return nullptr;
    }

    void trim()
    {
        wxTextCtrl* control = text();
        if (control == nullptr) return;
        int lines = control->GetNumberOfLines();  // the empty line after the last break counts too
        if (lines <= MAX_LINES + 1) return;
        long first_kept = control->XYToPosition(0, lines - 1 - KEPT_LINES);
        if (first_kept > 0) control->Remove(0, first_kept);
    }

    wxString pending_;
    wxTimer flush_timer_;
};

MyLogWindow* batched_log = nullptr;

}  // namespace

// One entry per call; the log window adds the time of day.
static void log_window_sink(const char* line)
{
    wxLogMessage("%s", display_text(line, std::strlen(line)));
}

void flush_log_window()
{
    if (batched_log != nullptr) batched_log->flush();
}

void create_log_window(MyFrame* frame)
{
    batched_log = new MyLogWindow(frame);
    log_window = batched_log;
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
    flush_log_window();
    log_window->Show(true);
}

void MyFrame::about_command(wxCommandEvent&)
{
    wxMessageDialog box(this, ABOUT_TEXT, "About Zintra Loader", wxOK | wxICON_INFORMATION);
    box.ShowModal();
}
