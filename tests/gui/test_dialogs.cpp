// The progress dialog's layout, the log window and the About box.
#include <regex>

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

void send_command(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    main_frame->ProcessWindowEvent(event);
}

wxTextCtrl* log_text()
{
    wxWindowList& children = log_window->GetFrame()->GetChildren();
    for (wxWindow* child : children) {
        if (wxTextCtrl* text = wxDynamicCast(child, wxTextCtrl)) return text;
    }
    return nullptr;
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
    for (const char* label : {"Erasing...", "EEPROM", "Bootloader Update", "Programming", ""}) {
        set_progress_text(label);
        EXPECT_EQ(text->GetLabel(), label);
        int client_centre = progress_dialog->GetClientSize().x / 2;
        int text_centre = text->GetPosition().x + text->GetSize().x / 2;
        EXPECT_NEAR(text_centre, client_centre, 1) << label;
    }
    set_progress_text(nullptr);
    EXPECT_EQ(text->GetLabel(), "");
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

    wxTextCtrl* text = log_text();
    ASSERT_NE(text, nullptr);
    const std::string all = text->GetValue().utf8_string();
    const std::regex line("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}: (Zintra Loader 1\\.21, begin program)\n");
    EXPECT_TRUE(std::regex_search(all, line)) << all;
    size_t first = all.find("Zintra Loader 1.21, begin program");
    size_t later = all.find("initialized, showing main window");
    size_t last = all.find("block 3 of 7");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(later, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, later);
    EXPECT_LT(later, last);
    EXPECT_NE(all.find(": remote cmd: \"caf\xc3\xa9\"\n"), std::string::npos) << all;
}

TEST_F(LoaderWindowTest, NewLinesLeaveASelectionIntact)
{
    ASSERT_TRUE(start_loader());
    wxTextCtrl* text = log_text();
    ASSERT_NE(text, nullptr);
    text->SetSelection(0, 5);
    const wxString selected = text->GetStringSelection();
    verbose_log("after the selection");
    EXPECT_EQ(text->GetValue().Left(5), selected);
    EXPECT_TRUE(text->GetValue().EndsWith("after the selection\n"));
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
