// The smallest program of the Loader's toolkit that shows a window: a frame
// with a panel and a line of text.  bench_server measures its memory beside
// the Loader's.  It says "shown" on standard output once the window is up
// and the event loop runs, and runs until it is ended.
#include <cstdio>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/stattext.h>

class MinimalApp : public wxApp {
public:
    bool OnInit() override
    {
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Minimal", wxPoint(100, 100), wxSize(200, 150));
        wxPanel* panel = new wxPanel(frame);
        new wxStaticText(panel, wxID_ANY, "minimal window", wxPoint(10, 10));
        frame->Show(true);
        CallAfter([] {
            std::printf("shown\n");
            std::fflush(stdout);
        });
        return true;
    }
};

wxIMPLEMENT_APP(MinimalApp);
