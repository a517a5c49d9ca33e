// MyFrame: the Loader's one main window and its event table.
#pragma once

#include <wx/frame.h>

class wxLogWindow;
class wxMenuBar;
class wxToolBar;
class wxStaticBitmap;
class wxIdleEvent;
class wxTimerEvent;
class wxCloseEvent;

enum {
    ID_PROGRESS_TEXT = 10000,
    ID_PROGRESS_GAUGE = 10001,
    ID_OPEN = 10003,
    ID_PROGRAM = 10004,
    ID_REBOOT = 10005,
    ID_AUTO = 10006,
    ID_POLL_TIMER = 10008,
    ID_REDRAW_TIMER = 10009,
    ID_VERBOSE_INFO = 10010,
};

class MyFrame : public wxFrame {
public:
    MyFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
            long style);
    ~MyFrame() override;

    void open_file_command(wxCommandEvent& event);  // file_selection.cpp
    void program_command(wxCommandEvent& event);
    void reboot_command(wxCommandEvent& event);
    void auto_command(wxCommandEvent& event);
    void verbose_info_command(wxCommandEvent& event);  // log_window.cpp
    void about_command(wxCommandEvent& event);         // log_window.cpp
    void quit_command(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);

    // The status line shows only what file loading writes into it.
    void DoGiveHelp(const wxString& text, bool show) override;

private:
    void poll_timer_event(wxTimerEvent& event);
    void redraw_timer_event(wxTimerEvent& event);
    void on_idle(wxIdleEvent& event);

    wxDECLARE_EVENT_TABLE();
};

// The main window's long-lived objects, for the routines that work on them.
extern wxMenuBar* menu_bar;
extern wxToolBar* tool_bar;
extern wxStaticBitmap* picture_control;
extern wxLogWindow* log_window;

// picture.cpp
class wxBitmap;
wxBitmap load_image(int index);
// Drops the decoded pictures (when the main window goes).
void forget_decoded_images();
// Forgets what the command pictures show (when the main window goes).
void forget_command_state();
void create_picture(MyFrame* frame);  // panel, picture control (image 9), fitted frame
void create_progress_dialog(MyFrame* frame);
void on_redraw_timer();

// log_window.cpp
void create_log_window(MyFrame* frame);
// log_file.cpp: the log also in the file that ZINTRA_LOG_FILE names, if any.
void start_log_file();
// Appends the lines the log window still holds back (it appends in batches).
void flush_log_window();
extern bool log_window_first_show;
extern const char* const ABOUT_TEXT;

// file_selection.cpp
void install_drop_targets(MyFrame* frame);
void remove_drop_targets(MyFrame* frame);
