// The verbose log window, the sink of verbose_log, and the About box.
//
// An operation logs a line per block, a thousand a second, and the remote
// server two per request; formatting each through the toolkit's log and
// appending and laying out the text control for each cost far more than
// the block itself.  So the window keeps the lines itself, time-stamped as
// they come, as UTF-8 text: while it is hidden they only wait (the text
// control is not touched, so nothing is laid out), and they are appended in
// one piece when it is shown; while it is on show they are appended in one
// piece within 20 ms.  It keeps the newest lines only, waiting ones and
// shown ones alike; whoever wants every line installs a sink of verbose_log
// of its own.
#include <algorithm>
#include <cstring>
#include <ctime>

#include <wx/frame.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/thread.h>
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
// Beyond this many lines the oldest go, down to KEPT_LINES (so that trimming
// comes once per few thousand lines, not with every batch).
constexpr int MAX_LINES = 20000;
constexpr int KEPT_LINES = 15000;

// The bytes as UTF-8: themselves when they are (the common case is plain
// ASCII, taken as it is), otherwise read as Latin-1, as display_text does.
void append_utf8(std::string* out, const char* text, size_t length)
{
    if (std::all_of(text, text + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out->append(text, length);
        return;
    }
    out->append(display_text(text, length).utf8_string());
}

class MyLogWindow : public wxLogWindow {
public:
    explicit MyLogWindow(wxWindow* parent) : wxLogWindow(parent, "Verbose Information", false, false)
    {
        if (wxFrame* frame = GetFrame()) {
            flush_timer_.SetOwner(frame);
            frame->Bind(
                wxEVT_TIMER, [this](wxTimerEvent&) { flush(); }, flush_timer_.GetId());
        }
    }

    // One of the Loader's own lines (main thread only).
    void add_line(const char* line)
    {
        if (GetFrame() == nullptr) return;
        pending_.append(time_stamp());
        const size_t length = std::strlen(line);
        append_utf8(&pending_, line, length);
        pending_ += '\n';
        pending_lines_ += 1 + static_cast<int>(std::count(line, line + length, '\n'));
        waiting();
    }

    // Appends the waiting lines in one piece, as the toolkit's window appends
    // one entry, and trims the oldest.
    void flush()
    {
        if (flush_timer_.IsRunning()) flush_timer_.Stop();
        if (pending_.empty() || GetFrame() == nullptr) return;
        pending_.pop_back();  // the toolkit's window ends each entry itself
        // Lines on show that are all older than the kept ones go at once,
        // instead of being laid out and trimmed.
        wxTextCtrl* control = text();
        if (control != nullptr && pending_lines_ >= KEPT_LINES) control->Clear();
        wxLogWindow::DoLogTextAtLevel(wxLOG_Message, wxString::FromUTF8(pending_));
        pending_.clear();
        pending_lines_ = 0;
        trim();
    }

    void OnFrameDelete(wxFrame* frame) override
    {
        flush_timer_.Stop();
        pending_.clear();
        pending_lines_ = 0;
        wxLogWindow::OnFrameDelete(frame);
    }

protected:
    // The toolkit's own entries (its warnings and errors) arrive here
    // already time-stamped, and join the Loader's lines in their order.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& message) override
    {
        if (level == wxLOG_Trace || GetFrame() == nullptr) return;  // the toolkit's window shows no trace either
        const std::string text = message.utf8_string();
        pending_ += text;
        pending_ += '\n';
        pending_lines_ += 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        waiting();
    }

private:
    // The time of day as the toolkit's log stamps its entries, formatted
    // once a second.
    const std::string& time_stamp()
    {
        const std::time_t seconds = std::time(nullptr);
        if (seconds != stamped_second_) {
            wxString stamp;
            TimeStamp(&stamp, seconds);
            stamp_ = stamp.utf8_string();
            stamped_second_ = seconds;
        }
        return stamp_;
    }

    // A line is waiting: on show it is appended soon; hidden, it waits for
    // the window to open.  Either way the oldest waiting lines go beyond
    // the limit.
    void waiting()
    {
        if (pending_lines_ > MAX_LINES) drop_oldest_pending();
        wxFrame* frame = GetFrame();
        if (frame->IsShown() && !flush_timer_.IsRunning()) flush_timer_.StartOnce(SHOWN_DELAY_MS);
    }

    void drop_oldest_pending()
    {
        size_t at = 0;
        for (int dropped = 0; dropped < pending_lines_ - KEPT_LINES; dropped++) at = pending_.find('\n', at) + 1;
        pending_.erase(0, at);
        pending_lines_ = KEPT_LINES;
    }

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

    std::string pending_;  // UTF-8, each line ending with a line feed
    int pending_lines_ = 0;
    std::time_t stamped_second_ = -1;
    std::string stamp_;
    wxTimer flush_timer_;
};

MyLogWindow* batched_log = nullptr;

// One entry per call; the log window adds the time of day.  Lines from
// another thread take the toolkit's way, which hands them to the main
// thread.
void log_window_sink(const char* line)
{
    if (batched_log != nullptr && wxThread::IsMain())
        batched_log->add_line(line);
    else
        wxLogMessage("%s", display_text(line, std::strlen(line)));
}

}  // namespace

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
