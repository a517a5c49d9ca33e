// Starts the toolkit (without its event loop) around the tests.  Listing the
// tests needs no display, so test discovery works anywhere.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "loader/app.h"

namespace {

void fail_on_assert(const wxString& file, int line, const wxString& function, const wxString& condition,
                    const wxString& message)
{
    ADD_FAILURE() << "toolkit assertion at " << file << ":" << line << " in " << function << ": " << condition << " "
                  << message;
}

}  // namespace

int main(int argc, char** argv)
{
    // InitGoogleTest takes its own options out of argv: the flag, not argv,
    // says whether this run only lists the tests.
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    wxApp::SetInstance(new MyApp());
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "gui_tests: cannot open a display (run under xvfb-run)\n");
        return 1;
    }
    wxSetAssertHandler(fail_on_assert);
    int status = RUN_ALL_TESTS();
    wxEntryCleanup();
    return status;
}
