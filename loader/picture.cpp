// The board picture, result pictures and their timer, the command state and
// the progress dialog's layout.
#include <vector>

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/toolbar.h>
#include <wx/window.h>

#include "embedded_images.h"
#include "firmware/board_models.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "loader/picture_choice.h"
#include "platform/verbose_log.h"

wxStaticBitmap* picture_control = nullptr;

int picture_group_first_index(int32_t code_size)
{
    switch (code_size) {
    case 15872: return 10;   // Zintra Alpha
    case 32256: return 20;   // Zintra Bravo
    case 63488: return 35;   // Zintra Mike
    case 131072: return 25;  // Zintra Kilo
    case 262144: return 30;  // Zintra Lima
    case 524288: return 30;  // the unnamed model looks like the Lima
    default: return 15;      // the Max boards and anything unknown
    }
}

int picture_image_index(int picture_state, int32_t code_size)
{
    if (picture_state < PICTURE_READY || picture_state > PICTURE_REBOOTED) return 9;
    return picture_group_first_index(code_size) + (picture_state - PICTURE_READY);
}

// Each picture is decoded once, when it is first shown, and kept until the
// main window goes: decoding one of the 50 KB board photographs cost more
// than a hundred blocks of an operation, and the command pictures are set
// again at every refresh.
static std::vector<wxBitmap>* decoded_images = nullptr;

wxBitmap load_image(int index)
{
    if (index < 0 || index >= EMBEDDED_IMAGE_COUNT) return wxBitmap();
    if (decoded_images == nullptr) decoded_images = new std::vector<wxBitmap>(EMBEDDED_IMAGE_COUNT);
    wxBitmap& kept = (*decoded_images)[static_cast<size_t>(index)];
    if (!kept.IsOk()) {
        wxMemoryInputStream stream(embedded_images[index].data, embedded_images[index].size);
        wxImage image(stream, wxBITMAP_TYPE_PNG);
        // The pictures are drawn for a screen of 96 dots per inch.  Windows,
        // told by the Loader's manifest that it follows each screen's DPI,
        // gives it physical pixels and larger fonts on a denser screen; the
        // pictures grow with them, or the window would be a small picture
        // under a menu bar that wraps.  (Where the toolkit counts in pixels
        // independent of the screen, as on Linux, FromDIP keeps the size.)
        const wxSize drawn(image.GetWidth(), image.GetHeight());
        const wxSize shown = wxWindow::FromDIP(drawn, main_frame);
        if (image.IsOk() && shown != drawn) image.Rescale(shown.x, shown.y, wxIMAGE_QUALITY_HIGH);
        kept = wxBitmap(image);
    }
    return kept;
}

void forget_decoded_images()
{
    delete decoded_images;
    decoded_images = nullptr;
}

void show_picture(int picture_state)
{
    if (picture_control == nullptr) return;
    // The code size is asked only for the board pictures: it may write the
    // "code_size" setting, and the no-board picture does not depend on it.
    int index = 9;
    if (picture_state >= PICTURE_READY && picture_state <= PICTURE_REBOOTED)
        index = picture_image_index(picture_state, current_code_size());
    picture_control->SetBitmap(load_image(index));
}

void end_operation(int picture_state, int duration_ms)
{
    verbose_log("end operation");
    operation_state = 0;
    apply_pending_image();
    refresh_commands();
    show_picture(picture_state);
    if (redraw_timer != nullptr) {
        if (redraw_timer->IsRunning()) redraw_timer->Stop();
        redraw_timer->StartOnce(duration_ms);
    }
    verbose_log("redraw timer set, image %d to show for %d ms", picture_state, duration_ms);
}

void on_redraw_timer()
{
    if (operation_state != 0) return;
    if (connected_device != nullptr) {
        verbose_log("redraw, image 10");
        show_picture(PICTURE_READY);
    } else {
        verbose_log("redraw, image 9");
        show_picture(PICTURE_NO_BOARD);
    }
}

namespace {

void enable_command(int id, bool enable)
{
    menu_bar->Enable(id, enable);
    tool_bar->EnableTool(id, enable);
}

// The picture the Automatic Mode tool shows, at first the one the tool bar
// is made with: set again, even the same picture lays the tool bar out and
// draws it afresh, and the commands are refreshed at every start and end of
// an operation.
constexpr int AUTO_ON_PICTURE = 6, AUTO_OFF_PICTURE = 7;
int auto_tool_picture = AUTO_OFF_PICTURE;

void show_auto_tool(bool on)
{
    const int picture = on ? AUTO_ON_PICTURE : AUTO_OFF_PICTURE;
    if (picture == auto_tool_picture) return;
    tool_bar->SetToolNormalBitmap(ID_AUTO, load_image(picture));
    auto_tool_picture = picture;
}

}  // namespace

void forget_command_state()
{
    auto_tool_picture = AUTO_OFF_PICTURE;
}

void refresh_commands()
{
    if (menu_bar == nullptr || tool_bar == nullptr) return;
    if (operation_state != 0) {
        for (int id : {ID_OPEN, ID_PROGRAM, ID_REBOOT, ID_AUTO}) enable_command(id, false);
        return;
    }
    const bool board = connected_device != nullptr;
    enable_command(ID_OPEN, true);
    if (file_readable) {
        enable_command(ID_AUTO, true);
        menu_bar->Check(ID_AUTO, auto_mode);
        show_auto_tool(auto_mode);
        enable_command(ID_PROGRAM, board);
        enable_command(ID_REBOOT, board);
    } else {
        enable_command(ID_PROGRAM, false);
        enable_command(ID_AUTO, false);
        enable_command(ID_REBOOT, board);
    }
}

namespace {

// None of the Loader's windows paints its own background; they show the
// theme's.  Left to erase it themselves, each drawing of one (the progress
// dialog behind every redraw of its gauge, the panel behind a new picture)
// made a drawing context and looked up its font and colours in the theme
// first, only to find no one to erase with it.
void draw_background_natively(wxWindow* window)
{
    window->SetBackgroundStyle(wxBG_STYLE_SYSTEM);
}

}  // namespace

void create_picture(MyFrame* frame)
{
    wxPanel* panel = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
    draw_background_natively(frame);
    draw_background_natively(panel);
    picture_control =
        new wxStaticBitmap(panel, wxID_ANY, load_image(9), wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    wxBoxSizer* picture_sizer = new wxBoxSizer(wxVERTICAL);
    picture_sizer->Add(picture_control, 0, 0, 0);
    panel->SetSizerAndFit(picture_sizer);
    wxBoxSizer* frame_sizer = new wxBoxSizer(wxVERTICAL);
    frame_sizer->Add(panel, 0, 0, 0);
    frame->SetSizerAndFit(frame_sizer);
}

void create_progress_dialog(MyFrame* frame)
{
    progress_dialog = new wxDialog(frame, wxID_ANY, "Programming", wxDefaultPosition, wxDefaultSize,
                                   wxDEFAULT_DIALOG_STYLE, "dialog");
    draw_background_natively(progress_dialog);
    // The text spans the dialog and is centred in it by the control itself:
    // a control sized to its text measured each new text and had the dialog
    // laid out again, twice at the start of every operation.
    wxStaticText* text = new wxStaticText(progress_dialog, ID_PROGRESS_TEXT, "Programing", wxDefaultPosition,
                                          wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE, "staticText");
    wxGauge* gauge = new wxGauge(progress_dialog, ID_PROGRESS_GAUGE, 124, wxDefaultPosition,
                                 wxWindow::FromDIP(wxSize(140, -1), frame), wxGA_HORIZONTAL | wxGA_SMOOTH,
                                 wxDefaultValidator, "gauge");
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(text, 0, wxEXPAND | wxALL, 5);
    sizer->Add(gauge, 0, wxALIGN_CENTER | wxALL, 5);
    progress_dialog->SetSizer(sizer);
    sizer->SetSizeHints(progress_dialog);
}
