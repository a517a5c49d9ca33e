// The application object: start-up, the single-instance lock, the settings
// store, the window position check, and the end of the run.
#include "loader/app.h"

#include <wx/display.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include "loader/config_settings.h"
#include "loader/current_file.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/help_version.h"
#include "platform/settings_store.h"
#include "platform/terminal.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool toolkit_holds_point(int x, int y)
{
    return wxDisplay::GetFromPoint(wxPoint(x, y)) != wxNOT_FOUND;
}

// Squared distance from the point to the rectangle; 0 inside it.
long long distance_squared(int x, int y, const wxRect& r)
{
    // For a monitor covering 0..1919 by 0..1079, the point (-50, 1200) gives dx = 50 and dy = 121,
    // so 2500 + 14641 = 17141. The squares are taken in long long because large coordinates could
    // overflow an int.
    long long dx = 0, dy = 0;
    if (x < r.GetLeft())
        dx = r.GetLeft() - x;
    else if (x > r.GetRight())
        dx = x - r.GetRight();
    if (y < r.GetTop())
        dy = r.GetTop() - y;
    else if (y > r.GetBottom())
        dy = y - r.GetBottom();
    return dx * dx + dy * dy;
}

bool toolkit_nearest_monitor(int x, int y, MonitorRect* rect)
{
    const unsigned count = wxDisplay::GetCount();
    int best = -1;
    long long best_distance = 0;
    for (unsigned i = 0; i < count; ++i) {
        wxRect geometry = wxDisplay(i).GetGeometry();
        // An empty rectangle has no area to place a window on, so it must not win as the nearest.
        if (geometry.IsEmpty()) continue;
        long long d = distance_squared(x, y, geometry);
        // The first usable monitor is taken as it is; after that only a strictly smaller distance
        // wins, so the lower index is kept on a tie.
        if (best < 0 || d < best_distance) {
            best = static_cast<int>(i);
            best_distance = d;
        }
    }
    if (best < 0) return false;
    wxRect geometry = wxDisplay(static_cast<unsigned>(best)).GetGeometry();
    // wxRect's right and bottom are inclusive; a monitor rectangle's are not.
    *rect = {geometry.GetLeft(), geometry.GetTop(), geometry.GetRight() + 1, geometry.GetBottom() + 1};
    return true;
}

}  // namespace

const MonitorQuery toolkit_monitor_query = {toolkit_holds_point, toolkit_nearest_monitor};

WindowPosition check_window_position(int x, int y, const MonitorQuery& query)
{
    // The two points are tested separately and may lie on different monitors, so a window
    // straddling two of them keeps its place.
    if (query.holds_point(x, y) && query.holds_point(x + 180, y + 100)) return {x, y};
    MonitorRect monitor;
    if (!query.nearest_monitor(x, y, &monitor)) return {100, 100};
    // 90 and 50 are half of the 180 by 100 area tested above: a monitor from (0, 0) to (1920,
    // 1080) gives (870, 490).
    return {(monitor.left + monitor.right) / 2 - 90, (monitor.top + monitor.bottom) / 2 - 50};
}

static const char* const LOADER_HELP =
    "\n"
    "zintra - the Zintra Loader: writes Intel HEX files to Zintra boards\n"
    "through their USB HID bootloader\n"
    "\n"
    "Usage:\n"
    "   zintra\n"
    "   zintra -h | --help | --version\n"
    "\n"
    "The Loader takes no options.  Choose the file in its window (or drop it\n"
    "there), or let a build tool name it over TCP on 127.0.0.1, ports 3149,\n"
    "25981, 6837, 4782, 5293 or 13752, as zintra_post_compile does.  In\n"
    "automatic mode every board that enters its bootloader is programmed.\n"
    "One Loader runs per user: a second start ends at once.\n"
    "\n";

bool MyApp::Initialize(int& count, wxChar** values)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(wxString(values[i]).utf8_string());
    // The pointers are gathered only once all the strings are in place, because a growing vector
    // moves its strings and would leave earlier pointers dangling.
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    if (asks_help_or_version(count, pointers.data())) {
        plat_use_parent_console();
        answer_help_or_version(count, pointers.data(), "zintra", LOADER_HELP);
        // Ends with status 0; returning false instead would count as a failed start-up.
        std::exit(0);
    }
    return wxApp::Initialize(count, values);
}

// The lock is settled first, so a second start returns before it opens the settings or creates a
// window. The settings store must exist before the first settings_read call, and the current
// file's globals are filled before the frame is built.
bool MyApp::OnInit()
{
    {
        // Nothing from the lock check may reach the user.
        wxLogNull quiet;
        instance_checker = new wxSingleInstanceChecker();
        const wxString directory = wxString::FromUTF8(instance_lock_folder());
        instance_checker->Create("instance-Zintra-" + wxGetUserId(), directory);
        if (instance_checker->IsAnotherRunning()) {
            // The toolkit calls OnExit only after OnInit succeeded; the
            // checker that lost holds no lock, so this frees it and nothing
            // of the running Loader's.
            delete instance_checker;
            instance_checker = nullptr;
            return false;
        }
    }
    // The embedded pictures are PNG files, which wxImage can decode only once this handler is
    // registered; wxImage takes ownership of it.
    wxImage::AddHandler(new wxPNGHandler());
    SetExitOnFrameDelete(true);
    settings_store = new ConfigSettingsStore();
    int y = static_cast<int>(settings_read_int("pos_y", 100));
    int x = static_cast<int>(settings_read_int("pos_x", 100));
    WindowPosition position = check_window_position(x, y, toolkit_monitor_query);
    current_directory = settings_read_string("dir", "");
    current_file_name = settings_read_string("file", "");
    // Stays 0 when no file is remembered or no regular file is at that path.
    file_mtime = file_modification_time(current_directory, current_file_name);
    // From here on, idle events reach only windows that carry the wxWS_EX_PROCESS_IDLE extra
    // style; a window that relies on idle steps must set it.
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    // The style has no resize border or maximize box, so the user cannot change the window's size.
    // The toolkit destroys the frame when it closes, hence no delete for it here.
    MyFrame* frame = new MyFrame(nullptr, wxID_ANY, "Zintra", wxPoint(position.x, position.y), wxDefaultSize,
                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxCLIP_CHILDREN);
    frame->Show(true);
    return true;
}

// The lock goes last, so a new Loader cannot start while this one is still closing its settings
// store.
int MyApp::OnExit()
{
    delete settings_store;
    settings_store = nullptr;
    delete instance_checker;
    instance_checker = nullptr;
    return 0;
}
