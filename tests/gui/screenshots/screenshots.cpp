// Renders the Loader's main window in each picture state, the progress
// dialog, the log window and the About box to PNG files:
//     zintra_screenshots <output folder>
// Run it under a display (scripts/screenshots uses xvfb-run).  It uses the
// real start-up, with a board pretended to be attached, and copies each
// window's rectangle off the screen.
#include <cctype>
#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "bootloader/bootloader_device.h"
#include "firmware/board_models.h"
#include "loader/app.h"
#include "loader/current_file.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/verbose_log.h"

namespace {

std::string out_dir;
int failures = 0;

// The toolkit cannot read the screen back under GTK 3, so the whole screen
// is dumped with xwd and the window's rectangle noted; xwd_to_png.py crops
// and converts them afterwards.
void capture(const wxRect& rect, const std::string& name)
{
    const std::string dump = out_dir + "/" + name + ".xwd";
    long status =
        wxExecute(wxString::FromUTF8("xwd -root -silent -out '" + dump + "'"), wxEXEC_SYNC | wxEXEC_NODISABLE);
    std::FILE* list = std::fopen((out_dir + "/crops.txt").c_str(), "a");
    if (status != 0 || list == nullptr) {
        std::printf("could not capture %s\n", name.c_str());
        ++failures;
        if (list != nullptr) std::fclose(list);
        return;
    }
    std::fprintf(list, "%s %d %d %d %d\n", name.c_str(), rect.x, rect.y, rect.width, rect.height);
    std::fclose(list);
    std::printf("%s (%dx%d)\n", name.c_str(), rect.width, rect.height);
    std::fflush(stdout);
}

void capture_window(wxWindow* window, const std::string& name)
{
    std::string file_name;
    for (char c : name) file_name += (isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    capture(window->GetScreenRect(), file_name);
}

}  // namespace

// Shoots the About box while it is on screen, then answers it.  The native
// box is not sized through the toolkit, so the screen around the main window,
// where it opens, is taken.
class AboutShooter : public wxTimer {
public:
    void Notify() override
    {
        capture(wxRect(0, 0, 640, 480), "about_box");
        wxUIActionSimulator keyboard;  // its default button is OK
        keyboard.Char(WXK_RETURN);
    }
};

// One step per tick, so that the event loop paints between a change and its picture.
class ScreenshotApp : public MyApp {
public:
    bool OnInit() override
    {
        if (argc < 2) {
            std::fprintf(stderr, "usage: zintra_screenshots <output folder>\n");
            return false;
        }
        out_dir = argv[1].utf8_string();
        if (!MyApp::OnInit()) return false;
        poll_timer->Stop();
        steps_.Bind(wxEVT_TIMER, &ScreenshotApp::step, this);
        steps_.Start(400);
        return true;
    }

    void step(wxTimerEvent&)
    {
        static BootloaderDevice board;
        static const char* names[] = {"main_10_ready", "main_11_error", "main_12_complete", "main_13_unable_to_reboot",
                                      "main_14_rebooted"};
        static const uint16_t families[] = {0x19, 0x1A, 0x1D, 0x1E, 0x20};
        const int n = step_++;
        if (n == 0) {
            capture_window(main_frame, "main_9_no_board");
            board.usage = 0x1B;  // a Zintra Bravo
            connected_device = &board;
            show_picture(PICTURE_READY);
        } else if (n <= 5) {
            capture_window(main_frame, names[n - 1]);
            if (n < 5)
                show_picture(PICTURE_READY + n);
            else {
                board.usage = families[0];
                show_picture(PICTURE_READY);
            }
        } else if (n <= 10) {
            capture_window(main_frame, std::string("family_") + board_name(device_code_size(&board)));
            if (n < 10) {
                board.usage = families[n - 5];
                show_picture(PICTURE_READY);
            } else {
                set_progress_text("Programming");
                if (wxGauge* gauge = wxDynamicCast(progress_dialog->FindWindow(ID_PROGRESS_GAUGE), wxGauge)) {
                    gauge->SetRange(124);
                    gauge->SetValue(80);
                }
                progress_dialog->Centre(wxBOTH);
                progress_dialog->Show();
                progress_dialog->Raise();
            }
        } else if (n == 11) {
            capture_window(progress_dialog, "progress_dialog");
            progress_dialog->Hide();
            for (int i = 0; i < 6; ++i) verbose_log("flash, block=%d, bs=%d, auto=%d", i, 128, 0);
            wxCommandEvent verbose(wxEVT_MENU, ID_VERBOSE_INFO);
            main_frame->ProcessWindowEvent(verbose);
        } else if (n == 12) {
            capture_window(log_window->GetFrame(), "log_window");
            log_window->GetFrame()->Hide();
            shooter_.StartOnce(500);
            wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
            main_frame->ProcessWindowEvent(about);  // returns once the shooter answered it
        } else {
            steps_.Stop();
            connected_device = nullptr;
            main_frame->Close(true);
        }
    }

    int OnExit() override
    {
        MyApp::OnExit();
        return failures == 0 ? 0 : 1;
    }

private:
    wxTimer steps_;
    AboutShooter shooter_;
    int step_ = 0;
};

wxIMPLEMENT_APP(ScreenshotApp);
