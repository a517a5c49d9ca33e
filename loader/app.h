// The Loader's application object and the start-up position check.
#pragma once

#include <wx/app.h>

class wxSingleInstanceChecker;

class MyApp : public wxApp {
public:
    // Answers -h, --help and --version before the toolkit opens the
    // display, and ends the process; otherwise the toolkit's start-up.
    bool Initialize(int& count, wxChar** values) override;
    bool OnInit() override;
    int OnExit() override;

private:
    wxSingleInstanceChecker* instance_checker = nullptr;
};

// A monitor rectangle with exclusive right and bottom edges.
struct MonitorRect {
    int left, top, right, bottom;
};

// How the position check asks the platform about monitors; tests replace it.
struct MonitorQuery {
    // Whether some monitor holds the point.
    bool (*holds_point)(int x, int y);
    // The monitor nearest to the point; false when the platform cannot tell.
    bool (*nearest_monitor)(int x, int y, MonitorRect* rect);
};

extern const MonitorQuery toolkit_monitor_query;  // wxDisplay

struct WindowPosition {
    int x, y;
};

// Keeps (x, y) when it and (x + 180, y + 100) each lie on some monitor;
// otherwise centres the window on the monitor nearest to (x, y), or puts it at
// (100, 100) when that monitor cannot be found.
WindowPosition check_window_position(int x, int y, const MonitorQuery& query);
