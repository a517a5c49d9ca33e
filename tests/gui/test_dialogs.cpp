// The progress dialog's layout, the log window and the About box.
#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include <wx/app.h>
#include <wx/utils.h>

#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include "gui_fixture.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/verbose_log.h"

namespace {

wxTextCtrl* log_text()
{
    wxWindowList& children = log_window->GetFrame()->GetChildren();
    for (wxWindow* child : children) {
        if (wxTextCtrl* text = wxDynamicCast(child, wxTextCtrl)) return text;
    }
    return nullptr;
}

// Runs the event loop for a while, as the Loader's own loop would between
// its lines.
void run_event_loop_ms(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
}

// The log window appends its lines in batches: runs the event loop until
// the text ends with `last` (60 s at most: a loaded machine may take that
// long to lay out thousands of lines) and returns the text.
std::string log_text_ending_with(const std::string& last)
{
    wxTextCtrl* text = log_text();
    if (text == nullptr) return "";
    const std::string ending = last + "\n";
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        all = text->GetValue().utf8_string();
        if (all.size() >= ending.size() && all.compare(all.size() - ending.size(), ending.size(), ending) == 0) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    return all;
}

// Answers a message box and keeps what it said.
struct SeenBox {
    wxString caption, message;
    long style = 0;
};

class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog> {
public:
    ExpectMessageBox(SeenBox* seen, int answer) : seen_(seen), answer_(answer) {}

protected:
    int OnInvoked(wxMessageDialog* box) const override
    {
        seen_->caption = box->GetTitle();
        seen_->message = box->GetMessage();
        seen_->style = box->GetMessageDialogStyle();
        return answer_;
    }

private:
    SeenBox* seen_;
    int answer_;
};

}  // namespace

TEST_F(LoaderWindowTest, ProgressDialogLayout)
{
    ASSERT_TRUE(start_loader());
    ASSERT_NE(progress_dialog, nullptr);
    EXPECT_EQ(progress_dialog->GetTitle(), "Programming");
    EXPECT_EQ(progress_dialog->GetName(), "dialog");
    EXPECT_EQ(progress_dialog->GetParent(), main_frame);
    EXPECT_FALSE(progress_dialog->IsShown());
    EXPECT_FALSE(progress_dialog->IsModal());

    wxStaticText* text = wxDynamicCast(progress_dialog->FindWindow(ID_PROGRESS_TEXT), wxStaticText);
    wxGauge* gauge = wxDynamicCast(progress_dialog->FindWindow(ID_PROGRESS_GAUGE), wxGauge);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ(text->GetLabel(), "Programing");
    EXPECT_EQ(text->GetName(), "staticText");
    EXPECT_EQ(gauge->GetName(), "gauge");
    EXPECT_EQ(gauge->GetRange(), 124);
    EXPECT_EQ(gauge->GetValue(), 0);
    EXPECT_EQ(gauge->GetSize().x, 140);
    EXPECT_TRUE(gauge->HasFlag(wxGA_SMOOTH));
    EXPECT_FALSE(gauge->IsVertical());

    // Exactly as large as the content: two items with 5 pixels all round.
    wxSize content = progress_dialog->GetSizer()->GetMinSize();
    EXPECT_EQ(progress_dialog->GetClientSize(), content);
    EXPECT_EQ(content.x, std::max(text->GetSize().x, 140) + 10);
    EXPECT_EQ(content.y, text->GetSize().y + gauge->GetSize().y + 20);
}

TEST_F(LoaderWindowTest, ProgressTextStaysCentred)
{
    ASSERT_TRUE(start_loader());
    wxStaticText* text = wxDynamicCast(progress_dialog->FindWindow(ID_PROGRESS_TEXT), wxStaticText);
    // The control is centred in the dialog, and the text, whole, in the
    // control; the same text twice leaves it as it is.
    EXPECT_TRUE(text->HasFlag(wxALIGN_CENTRE_HORIZONTAL));
    for (const char* label : {"Erasing...", "EEPROM", "Bootloader Update", "Bootloader Update", "Programming", ""}) {
        set_progress_text(label);
        EXPECT_EQ(text->GetLabel(), label);
        int client_centre = progress_dialog->GetClientSize().x / 2;
        int text_centre = text->GetPosition().x + text->GetSize().x / 2;
        EXPECT_NEAR(text_centre, client_centre, 1) << label;
        EXPECT_LE(text->GetTextExtent(label).x, text->GetSize().x) << label;
    }
    set_progress_text(nullptr);
    EXPECT_EQ(text->GetLabel(), "");
}

// Each program operation shows the progress dialog centred on the main
// window where it is then: after the main window or the dialog itself has
// moved too, not only the first time.
TEST_F(LoaderWindowTest, ProgressDialogShowsCentredOnTheMainWindow)
{
    write_file(path("blink.hex"), hex_text(0, 256));
    store_settings({{"dir", folder()}, {"file", "blink.hex"}});
    ASSERT_TRUE(start_loader());
    attach_board(0x1E);
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"the first showing", nullptr},
        {"again, nothing moved", nullptr},
        {"the main window moved", [] { main_frame->Move(main_frame->GetPosition() + wxPoint(90, 40)); }},
        {"again after that", nullptr},
        {"the dialog moved away while hidden", [] { progress_dialog->Move(3, 3); }},
        {"the main window moved back", [] { main_frame->Move(main_frame->GetPosition() - wxPoint(90, 40)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        run_event_loop_ms(200);  // the display server's notices of the move
        send_command(ID_PROGRAM);
        ASSERT_EQ(operation_state, OPERATION_PROGRAM);
        ASSERT_TRUE(progress_dialog->IsShown());
        const wxRect parent = main_frame->GetScreenRect();
        const wxRect dialog = progress_dialog->GetScreenRect();
        EXPECT_NEAR(dialog.x + dialog.width / 2, parent.x + parent.width / 2, 2);
        EXPECT_NEAR(dialog.y + dialog.height / 2, parent.y + parent.height / 2, 2);
        progress_dialog->Hide();
        end_operation(PICTURE_COMPLETE, 1500);
    }
}

TEST_F(LoaderWindowTest, LogWindowCollectsEveryLineWithATimeOfDay)
{
    ASSERT_TRUE(start_loader());
    ASSERT_NE(log_window, nullptr);
    EXPECT_EQ(wxLog::GetActiveTarget(), log_window);
    EXPECT_EQ(log_window->GetFrame()->GetTitle(), "Verbose Information");
    EXPECT_FALSE(log_window->GetFrame()->IsShown());
    verbose_log("block %d of %d", 3, 7);
    verbose_log("remote cmd: \"%s\"", "caf\xe9");  // not UTF-8: shown as Latin-1, not as an empty line
    wxLogWarning("a toolkit warning");             // the toolkit's own entries join the Loader's lines

    ASSERT_NE(log_text(), nullptr);
    send_command(ID_VERBOSE_INFO);
    const std::string all = log_text_ending_with("Verbose Info event");
    const std::regex line("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}: (Zintra Loader 1\\.21, begin program)\n");
    EXPECT_TRUE(std::regex_search(all, line)) << all;
    size_t first = all.find("Zintra Loader 1.21, begin program");
    size_t later = all.find("initialized, showing main window");
    size_t last = all.find("block 3 of 7");
    size_t warning = all.find("Warning: a toolkit warning\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(later, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(warning, std::string::npos) << all;
    EXPECT_LT(first, later);
    EXPECT_LT(later, last);
    EXPECT_LT(last, warning);
    EXPECT_NE(all.find(": remote cmd: \"caf\xc3\xa9\"\n"), std::string::npos) << all;
}

// While the window is hidden its text control is left alone (appending to it
// lays it out); the lines wait and are all there, in order, when it opens.
TEST_F(LoaderWindowTest, HiddenLogWindowIsFilledWhenItOpens)
{
    ASSERT_TRUE(start_loader());
    wxTextCtrl* text = log_text();
    ASSERT_NE(text, nullptr);
    const wxString before = text->GetValue();
    for (int i = 0; i < 500; ++i) verbose_log("waiting line %d", i);
    run_event_loop_ms(600);  // longer than any batching delay
    EXPECT_EQ(text->GetValue(), before) << "the hidden window's text changed";

    send_command(ID_VERBOSE_INFO);
    const std::string all = text->GetValue().utf8_string();  // filled at once, before the first turn of the loop
    size_t at = 0;
    for (int i = 0; i < 500; ++i) {
        at = all.find(": waiting line " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
    EXPECT_NE(all.find("Verbose Info event"), std::string::npos);

    // Hidden again, it keeps what it shows and gathers the new lines.
    log_window->GetFrame()->Close();
    const wxString shown = text->GetValue();
    verbose_log("while closed");
    run_event_loop_ms(600);
    EXPECT_EQ(text->GetValue(), shown);
    send_command(ID_VERBOSE_INFO);
    EXPECT_TRUE(text->GetValue().StartsWith(shown));
    EXPECT_NE(text->GetValue().Find("while closed"), wxNOT_FOUND);
}

TEST_F(LoaderWindowTest, NewLinesLeaveASelectionIntact)
{
    ASSERT_TRUE(start_loader());
    wxTextCtrl* text = log_text();
    ASSERT_NE(text, nullptr);
    send_command(ID_VERBOSE_INFO);
    verbose_log("before the selection");
    log_text_ending_with("before the selection");
    text->SetSelection(0, 5);
    const wxString selected = text->GetStringSelection();
    EXPECT_EQ(selected.length(), 5u);
    verbose_log("after the selection");
    log_text_ending_with("after the selection");
    EXPECT_EQ(text->GetValue().Left(5), selected);
    EXPECT_TRUE(text->GetValue().EndsWith("after the selection\n"));
}

// A burst such as an operation's block lines reaches the window whole, in
// order, each line with its own time of day, whether it was on show or
// hidden (then when it opens).
TEST_F(LoaderWindowTest, LinesAppendedInBatchesKeepTheirOrderAndTimes)
{
    ASSERT_TRUE(start_loader());
    ASSERT_NE(log_text(), nullptr);
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        if (shown) send_command(ID_VERBOSE_INFO);
        const std::string tag = shown ? "shown" : "hidden";
        for (int i = 0; i < 3000; ++i) verbose_log("flash, block=%d, bs=1024, auto=%s", i, tag.c_str());
        if (!shown) send_command(ID_VERBOSE_INFO);
        const std::string all =
            log_text_ending_with(shown ? "flash, block=2999, bs=1024, auto=" + tag : std::string("Verbose Info event"));
        size_t at = all.find(": flash, block=0, bs=1024, auto=" + tag + "\n");
        ASSERT_NE(at, std::string::npos);
        at = all.rfind('\n', at) + 1;
        const std::regex line("[0-9]{2}:[0-9]{2}:[0-9]{2}: flash, block=([0-9]+), bs=1024, auto=" + tag);
        int expected = 0;
        std::string bad;
        while (at < all.size() && expected < 3000) {
            size_t end = all.find('\n', at);
            std::smatch m;
            const std::string one = all.substr(at, end - at);
            if (!std::regex_match(one, m, line) || std::stoi(m[1]) != expected) {
                bad = one;
                break;
            }
            ++expected;
            at = end + 1;
        }
        EXPECT_EQ(bad, "");
        EXPECT_EQ(expected, 3000);
        if (!shown) log_window->GetFrame()->Close();
    }
}

// The window keeps the newest lines, whether they came while it was on show
// or waited while it was hidden; the log itself (here the test's sink)
// still gets every one.
TEST_F(LoaderWindowTest, LogWindowKeepsTheNewestLinesOnly)
{
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        ASSERT_TRUE(start_loader());
        wxTextCtrl* text = log_text();
        ASSERT_NE(text, nullptr);
        if (shown) send_command(ID_VERBOSE_INFO);
        clear_log();
        for (int i = 0; i < 45000; ++i) {
            verbose_log("remote cmd: \"status\" %d", i);
            if (shown && i % 5000 == 4999) log_text_ending_with("remote cmd: \"status\" " + std::to_string(i));
        }
        if (!shown) {
            EXPECT_EQ(text->GetValue().Find("remote cmd"), wxNOT_FOUND) << "the hidden window's text changed";
            send_command(ID_VERBOSE_INFO);
            verbose_log("remote cmd: \"status\" %d", 45000);
        }
        const int last = shown ? 44999 : 45000;
        const std::string all = log_text_ending_with("remote cmd: \"status\" " + std::to_string(last));
        EXPECT_EQ(log_lines.size(), static_cast<size_t>(last + 1) + (shown ? 0 : 1));  // and "Verbose Info event"
        EXPECT_LE(text->GetNumberOfLines(), 20001);
        EXPECT_GE(text->GetNumberOfLines(), 15001);
        EXPECT_EQ(all.find("begin program"), std::string::npos) << "the oldest lines go first";
        EXPECT_EQ(all.find(": remote cmd: \"status\" 0\n"), std::string::npos);
        // What is kept is a whole tail: whole lines, none missing up to the last.
        const int first = std::stoi(all.substr(all.find("\" ") + 2));
        EXPECT_TRUE(std::regex_search(all.substr(0, 40), std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2}: remote cmd")))
            << all.substr(0, 40);
        for (int i = first; i <= last; i += 997)
            EXPECT_NE(all.find(": remote cmd: \"status\" " + std::to_string(i) + "\n"), std::string::npos) << i;
        close_loader();
    }
}

TEST_F(LoaderWindowTest, VerboseInfoFirstShowsBelowThenWhereTheUserLeftIt)
{
    ASSERT_TRUE(start_loader());
    wxFrame* frame = log_window->GetFrame();
    const wxPoint main_position = main_frame->GetPosition();
    const wxSize main_size = main_frame->GetSize();
    send_command(ID_VERBOSE_INFO);
    EXPECT_TRUE(logged("Verbose Info event"));
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetPosition(), wxPoint(main_position.x, main_position.y + main_size.y - 40));

    frame->Move(400, 300);  // the user moves it away and closes it
    frame->Close();
    EXPECT_FALSE(frame->IsShown());
    send_command(ID_VERBOSE_INFO);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetPosition(), wxPoint(400, 300));
    EXPECT_EQ(count_logged("Verbose Info event"), 2);
    ASSERT_NE(log_text(), nullptr);
    EXPECT_NE(log_text()->GetValue().Find("begin program"), wxNOT_FOUND);  // the text survives the close
}

TEST_F(LoaderWindowTest, AboutBox)
{
    ASSERT_TRUE(start_loader());
    SeenBox seen;
    clear_log();
    wxTEST_DIALOG(send_command(wxID_ABOUT), ExpectMessageBox(&seen, wxID_OK));
    EXPECT_EQ(seen.caption, "About Zintra Loader");
    EXPECT_TRUE(seen.message.StartsWith("Zintra Loader 1.21\n")) << seen.message;
    EXPECT_TRUE(seen.message.EndsWith("Copyright (c) 2026 Oskor")) << seen.message;
    EXPECT_TRUE(seen.style & wxICON_INFORMATION);
    EXPECT_TRUE(seen.style & wxOK);
    EXPECT_TRUE(log_lines.empty());  // the About box logs nothing
}
