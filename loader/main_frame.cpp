// The main window: construction, menus, toolbar, status line, event table,
// the Program / Reboot / Automatic Mode commands and closing.
#include "loader/main_frame.h"

#include <chrono>

#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/toolbar.h>

#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "loader/loader_state.h"
#include "loader/remote_server.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"

MyFrame* main_frame = nullptr;
wxDialog* progress_dialog = nullptr;
wxMenuBar* menu_bar = nullptr;
wxToolBar* tool_bar = nullptr;
wxTimer* poll_timer = nullptr;
wxTimer* redraw_timer = nullptr;
wxTimer* reboot_too_soon_timer = nullptr;

constexpr int POLL_INTERVAL_MS = 250;

wxBEGIN_EVENT_TABLE(MyFrame, wxFrame)
    EVT_MENU(ID_OPEN, MyFrame::open_file_command)
    EVT_MENU(ID_PROGRAM, MyFrame::program_command)
    EVT_MENU(ID_REBOOT, MyFrame::reboot_command)
    EVT_MENU(ID_AUTO, MyFrame::auto_command)
    EVT_MENU(ID_VERBOSE_INFO, MyFrame::verbose_info_command)
    EVT_MENU(wxID_ABOUT, MyFrame::about_command)
    EVT_MENU(wxID_EXIT, MyFrame::quit_command)
    EVT_TIMER(ID_POLL_TIMER, MyFrame::poll_timer_event)
    EVT_TIMER(ID_REDRAW_TIMER, MyFrame::redraw_timer_event)
    EVT_IDLE(MyFrame::on_idle)
    EVT_CLOSE(MyFrame::on_close)
wxEND_EVENT_TABLE()

namespace {

wxMenuItem* menu_entry(wxMenu* menu, int id, const char* label, const char* help, wxItemKind kind, int icon)
{
    wxMenuItem* item = new wxMenuItem(menu, id, label, help, kind);
    if (icon >= 0) item->SetBitmap(load_image(icon));
    return menu->Append(item);
}

void build_menu_bar(MyFrame* frame)
{
    menu_bar = new wxMenuBar();

    wxMenu* file_menu = new wxMenu();
    menu_entry(file_menu, ID_OPEN, "Open HEX File", "Choose HEX File", wxITEM_NORMAL, 0);
    file_menu->AppendSeparator();
    menu_entry(file_menu, wxID_EXIT, "Quit", "Quit This Program", wxITEM_NORMAL, -1);
    menu_bar->Append(file_menu, "File");

    wxMenu* operation_menu = new wxMenu();
    menu_entry(operation_menu, ID_PROGRAM, "Program", "Program HEX File", wxITEM_NORMAL, 2);
    menu_entry(operation_menu, ID_REBOOT, "Reboot", "Reboot The Processor", wxITEM_NORMAL, 4);
    operation_menu->AppendSeparator();
    menu_entry(operation_menu, ID_AUTO, "Automatic Mode", "Set Automatic Mode", wxITEM_CHECK, -1);
    menu_bar->Append(operation_menu, "Operation");

    menu_bar->Enable(ID_PROGRAM, false);
    menu_bar->Enable(ID_REBOOT, false);
    menu_bar->Enable(ID_AUTO, false);

    wxMenu* help_menu = new wxMenu();
    menu_entry(help_menu, ID_VERBOSE_INFO, "Verbose Info", "Verbose Debug Information", wxITEM_NORMAL, 8);
    menu_entry(help_menu, wxID_ABOUT, "About", "About This Program", wxITEM_NORMAL, -1);
    menu_bar->Append(help_menu, "Help");

    frame->SetMenuBar(menu_bar);
}

void build_tool_bar(MyFrame* frame)
{
    tool_bar = frame->CreateToolBar(wxNO_BORDER | wxTB_HORIZONTAL, wxID_ANY, "toolbar");
    tool_bar->SetToolBitmapSize(wxWindow::FromDIP(wxSize(24, 24), frame));  // as the pictures grow
    tool_bar->SetMargins(2, 2);
    tool_bar->AddTool(ID_OPEN, "", load_image(1), wxNullBitmap, wxITEM_NORMAL, "Open HEX File", "", nullptr);
    tool_bar->AddTool(ID_PROGRAM, "", load_image(3), wxNullBitmap, wxITEM_NORMAL, "Program", "", nullptr);
    tool_bar->AddTool(ID_REBOOT, "", load_image(5), wxNullBitmap, wxITEM_NORMAL, "Reboot", "", nullptr);
    tool_bar->AddSeparator();
    tool_bar->AddTool(ID_AUTO, "", load_image(7), wxNullBitmap, wxITEM_NORMAL, "Automatic Mode", "", nullptr);
    tool_bar->Realize();
    tool_bar->EnableTool(ID_PROGRAM, false);
    tool_bar->EnableTool(ID_REBOOT, false);
    tool_bar->EnableTool(ID_AUTO, false);
}

}  // namespace

MyFrame::MyFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
                 long style)
    : wxFrame(parent, id, title, position, size, style, "frame")
{
    main_frame = this;
    create_log_window(this);
    start_log_file();
    verbose_log("Zintra Loader 1.21, begin program");
    build_menu_bar(this);
    build_tool_bar(this);
    CreateStatusBar(1, wxST_SIZEGRIP | wxFULL_REPAINT_ON_RESIZE, 0, "status_line");
    create_picture(this);
    poll_timer = new wxTimer(this, ID_POLL_TIMER);
    SetExtraStyle(wxWS_EX_PROCESS_IDLE);
    // No window here has update-UI handlers (refresh_commands sets the
    // commands); asking every window for them at every idle event, which an
    // operation has once per block, cost more than writing the block.
    wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
    install_drop_targets(this);
    redraw_timer = new wxTimer(this, ID_REDRAW_TIMER);
    reboot_too_soon_timer = new wxTimer(this, wxID_ANY);
    create_progress_dialog(this);
    progress_dialog->Show();
    progress_dialog->Hide();
    load_current_file();
    poll_timer->Start(POLL_INTERVAL_MS, wxTIMER_CONTINUOUS);
    start_device_notices();
    start_remote_listen(this, remote_loader());
    verbose_log("initialized, showing main window");
}

MyFrame::~MyFrame()
{
    wxPoint position = GetPosition();
    settings_write_int("pos_x", position.x);
    settings_write_int("pos_y", position.y);
    settings_flush();
    delete_remote_server();

    // The timers are not windows, so they do not go with the frame by themselves.
    delete poll_timer;
    delete redraw_timer;
    delete reboot_too_soon_timer;
    poll_timer = redraw_timer = reboot_too_soon_timer = nullptr;
    menu_bar = nullptr;
    tool_bar = nullptr;
    picture_control = nullptr;
    progress_dialog = nullptr;
    main_frame = nullptr;
    forget_decoded_images();
    forget_command_state();
}

void MyFrame::program_command(wxCommandEvent&)
{
    verbose_log("Program event");
    if (file_readable && connected_device != nullptr) start_operation(OPERATION_PROGRAM);
}

void MyFrame::reboot_command(wxCommandEvent&)
{
    verbose_log("Reboot event");
    if (connected_device != nullptr) start_operation(OPERATION_REBOOT);
}

void MyFrame::auto_command(wxCommandEvent&)
{
    verbose_log("Auto Button event");
    if (operation_state != 0) return;
    auto_mode = !auto_mode;
    verbose_log("Auto mode: %s", auto_mode ? "enabled" : "disabled");
    if (auto_mode && connected_device != nullptr) {
        start_operation(OPERATION_PROGRAM);
    } else {
        refresh_commands();
    }
}

void MyFrame::quit_command(wxCommandEvent&)
{
    Close(true);
}

void MyFrame::on_close(wxCloseEvent&)
{
    stop_device_notices();
    if (connected_device != nullptr) {
        hid_close(connected_device);
        connected_device = nullptr;
    }
    remove_drop_targets(this);
    close_remote_server();
    for (wxTimer* timer : {poll_timer, redraw_timer, reboot_too_soon_timer}) {
        if (timer != nullptr && timer->IsRunning()) timer->Stop();
    }
    if (log_window != nullptr && log_window->GetFrame() != nullptr) log_window->GetFrame()->Close(false);
    Destroy();
}

void MyFrame::poll_timer_event(wxTimerEvent&)
{
    // The poll may open a message box (a refused start, the safety rule),
    // whose event loop runs until the user answers.  GTK does not fire a
    // timer again while its handler is still running, so presence would
    // stand still for as long as the box is up; a timer started afresh is
    // one the box's loop can fire.
    poll_timer->Start(POLL_INTERVAL_MS, wxTIMER_CONTINUOUS);
    on_poll_timer();
}

void MyFrame::redraw_timer_event(wxTimerEvent&)
{
    on_redraw_timer();
}

// Image blocks are written several to an idle turn, for up to this long:
// one turn of the toolkit's loop and idle dispatch per block cost more than
// the block.  The window still answers between the turns, and a block that
// takes longer (a slow board) is one turn of its own.  The other steps (the
// reboot, the detours' waits) stay one to a turn.
constexpr auto IDLE_SLICE = std::chrono::milliseconds(10);

void MyFrame::on_idle(wxIdleEvent& event)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!operation_step()) return;
        if (operation_state != STEP_PROGRAM || std::chrono::steady_clock::now() - start >= IDLE_SLICE) break;
    }
    event.RequestMore(true);
}

void MyFrame::DoGiveHelp(const wxString&, bool) {}
