// Start-up, the position check, the single-instance lock and closing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/snglinst.h>
#include <wx/statbmp.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "gui_fixture.h"
#include "loader/app.h"
#include "loader/config_settings.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"

namespace {

std::vector<MonitorRect> monitors;
bool monitor_info_fails = false;

// Right and bottom edges are exclusive: on a monitor from 0 to 1920, x = 1919 is inside and x =
// 1920 is not.
bool fake_holds_point(int x, int y)
{
    for (const MonitorRect& m : monitors)
        if (x >= m.left && x < m.right && y >= m.top && y < m.bottom) return true;
    return false;
}

// Picks the monitor with the smallest squared distance; the first listed wins a tie. On failure it
// returns false and leaves rect untouched.
bool fake_nearest(int x, int y, MonitorRect* rect)
{
    if (monitor_info_fails || monitors.empty()) return false;
    long long best = -1;
    for (const MonitorRect& m : monitors) {
        // Zero inside the span. The + 1 accounts for the exclusive edge: x = 1920 beside a right
        // edge of 1920 is one pixel away.
        long long dx = x < m.left ? m.left - x : x >= m.right ? x - m.right + 1 : 0;
        long long dy = y < m.top ? m.top - y : y >= m.bottom ? y - m.bottom + 1 : 0;
        if (best < 0 || dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            *rect = m;
        }
    }
    return true;
}

const MonitorQuery fake_query = {fake_holds_point, fake_nearest};

}  // namespace

// The expected values treat the window as 180 by 100: its top left point and the point 180 right
// and 100 down must each lie on some monitor. So 1739 stays, as 1739 + 180 = 1919, while 1740
// reaches 1920 and is centred: 1920 / 2 - 90 = 870 and 1080 / 2 - 50 = 490. Without a usable
// rectangle the answer is 100, 100.
TEST(PositionCheck, TableOfMonitorLayouts)
{
    const MonitorRect primary = {0, 0, 1920, 1080};
    const MonitorRect left_of_it = {-1280, 0, 0, 1024};
    struct Case {
        const char* name;
        std::vector<MonitorRect> layout;
        bool info_fails;
        int x, y, want_x, want_y;
    };
    // The last row tells truncation from rounding down: -1281 / 2 is -640, giving x = -730, where
    // rounding down would give -731.
    const Case cases[] = {
        {"first run", {primary}, false, 100, 100, 100, 100},
        {"far off to the left", {primary}, false, -2000, 50, 870, 490},
        {"corner hangs off", {primary}, false, 1800, 1000, 870, 490},
        {"just fits", {primary}, false, 1739, 979, 1739, 979},
        {"one pixel too far", {primary}, false, 1740, 979, 870, 490},
        {"points on two monitors", {primary, left_of_it}, false, -100, 50, -100, 50},
        {"moved onto the second monitor", {primary, left_of_it}, false, -1250, 1000, -730, 462},
        {"no monitor found", {}, false, -5000, -5000, 100, 100},
        {"monitor rectangle unreadable", {primary}, true, 5000, 5000, 100, 100},
        {"odd rectangle truncates toward zero", {{-1281, -3, 0, 100}}, false, -5000, 0, -730, -2},
    };
    for (const Case& c : cases) {
        monitors = c.layout;
        monitor_info_fails = c.info_fails;
        WindowPosition p = check_window_position(c.x, c.y, fake_query);
        EXPECT_EQ(p.x, c.want_x) << c.name;
        EXPECT_EQ(p.y, c.want_y) << c.name;
    }
}

TEST_F(LoaderWindowTest, FirstRunOpensAt100And100AndWritesThatAtExit)
{
    ASSERT_TRUE(start_loader());
    ASSERT_NE(main_frame, nullptr);
    EXPECT_TRUE(main_frame->IsShown());
    EXPECT_EQ(main_frame->GetTitle(), "Zintra");
    EXPECT_EQ(main_frame->GetPosition(), wxPoint(100, 100));
    // In this mode only windows with the extra style receive idle events, and the operation steps
    // run from the main frame's idle events, so both settings are needed.
    EXPECT_EQ(wxIdleEvent::GetMode(), wxIDLE_PROCESS_SPECIFIED);
    EXPECT_TRUE(main_frame->HasExtraStyle(wxWS_EX_PROCESS_IDLE));
    EXPECT_TRUE(poll_timer != nullptr);
    // The position is written at closing and not before, hence the -1 just ahead of close_loader.
    EXPECT_EQ(stored_int("pos_x", -1), -1);
    close_loader();
    EXPECT_EQ(main_frame, nullptr);
    EXPECT_EQ(stored_int("pos_x", -1), 100);
    EXPECT_EQ(stored_int("pos_y", -1), 100);
}

TEST_F(LoaderWindowTest, PositionMovedByTheUserIsSavedAtExit)
{
    store_settings({{"pos_x", "300"}, {"pos_y", "200"}});
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(main_frame->GetPosition(), wxPoint(300, 200));
    main_frame->Move(240, 180);
    close_loader();
    EXPECT_EQ(stored_int("pos_x", -1), 240);
    EXPECT_EQ(stored_int("pos_y", -1), 180);
}

TEST_F(LoaderWindowTest, PositionOffTheScreenIsCentredOnIt)
{
    store_settings({{"pos_x", "-2000"}, {"pos_y", "50"}});
    ASSERT_TRUE(start_loader());
    // GetRight and GetBottom name the last pixel inside, so the + 1 below restores the exclusive
    // edge: for a 1920 wide screen at 0, (0 + 1919 + 1) / 2 - 90 = 870.
    wxRect screen = wxDisplay(0u).GetGeometry();
    EXPECT_EQ(main_frame->GetPosition(), wxPoint((screen.GetLeft() + screen.GetRight() + 1) / 2 - 90,
                                                 (screen.GetTop() + screen.GetBottom() + 1) / 2 - 50));
}

// Text that is no number falls back to 100 for that key alone; pos_y keeps its stored 120.
TEST_F(LoaderWindowTest, StoredValueOfTheWrongTypeGivesTheDefault)
{
    store_settings({{"pos_x", "left"}, {"pos_y", "120"}});
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(main_frame->GetPosition(), wxPoint(100, 120));
}

TEST_F(LoaderWindowTest, CloseStopsTheTimersAndClosesTheBoard)
{
    ASSERT_TRUE(start_loader());
    poll_timer->Start(250);
    end_operation(PICTURE_COMPLETE, 1500);
    reboot_too_soon_timer->StartOnce(1000);
    // Taken after the end_operation call above, so the later comparison fails only if closing
    // itself logs another end.
    const int before = count_logged("end operation");
    // Sent directly instead of through close_loader, whose idle processing would delete the window
    // before the checks below.
    wxCommandEvent quit(wxEVT_MENU, wxID_EXIT);
    main_frame->ProcessWindowEvent(quit);
    // Closing has run, the deletion waits for the next idle time.
    ASSERT_NE(main_frame, nullptr);
    EXPECT_FALSE(poll_timer->IsRunning());
    EXPECT_FALSE(redraw_timer->IsRunning());
    EXPECT_FALSE(reboot_too_soon_timer->IsRunning());
    EXPECT_EQ(main_frame->GetDropTarget(), nullptr);
    EXPECT_EQ(picture_control->GetDropTarget(), nullptr);
    EXPECT_FALSE(log_window->GetFrame()->IsShown());
    EXPECT_EQ(count_logged("end operation"), before);
    close_loader();
    EXPECT_EQ(main_frame, nullptr);
    EXPECT_EQ(stored_int("pos_x", -1), 100);
}

// The lock is where the user's runtime folder is, else in the settings
// folder; the temporary folder, which differs between a desktop session, a
// terminal and a build tool, plays no part.
TEST_F(LoaderWindowTest, SecondInstanceOfTheSameUserDoesNotStart)
{
    const struct {
        const char* what;
        bool runtime_folder;      // XDG_RUNTIME_DIR is usable
        const char* lock_folder;  // where the first Loader's lock is, in the test's folder
    } rows[] = {
        {"runtime folder", true, "run"},
        {"no runtime folder", false, "config/zintra"},
    };
    // Has to equal the name the Loader's own check uses, or the two would not exclude each other.
    const wxString name = "instance-Zintra-" + wxGetUserId();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.runtime_folder) unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::create_directories(path(row.lock_folder));
        // The child writes its byte once it has tried for the lock. Waiting for that byte keeps
        // start_loader from getting there first.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {  // the first Loader: holds the lock until killed
            wxSingleInstanceChecker first;
            first.Create(name, wxString::FromUTF8(path(row.lock_folder)));
            char byte = first.IsAnotherRunning() ? 'n' : 'y';
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(byte, 'y');
        setenv("TMPDIR", path("elsewhere").c_str(), 1);  // the second start comes from another session
        EXPECT_FALSE(start_loader());
        EXPECT_EQ(main_frame, nullptr);
        kill(child, SIGTERM);
        // Waits until the first holder is gone, so that its lock cannot affect the next row.
        waitpid(child, nullptr, 0);
        wxTheApp->OnExit();
        EXPECT_EQ(stored_int("pos_x", -1), -1);  // nothing was written
    }
}

// Needs no running Loader: the folder is worked out anew from XDG_RUNTIME_DIR on each call. The
// first two rows rely on SetUp having made "run" with mode 0700.
TEST_F(LoaderWindowTest, LockFolderIsTheRuntimeFolderOnlyWhenItIsTheUsers)
{
    ASSERT_EQ(mkdir(path("open").c_str(), 0755), 0);
    const struct {
        const char* what;
        std::string runtime;  // XDG_RUNTIME_DIR
        std::string folder;
    } rows[] = {
        {"the user's own", path("run"), path("run")},
        {"trailing separator", path("run") + "/", path("run")},
        {"open to others", path("open"), path("config/zintra")},
        {"relative", "run", path("config/zintra")},
        {"missing", path("gone"), path("config/zintra")},
        {"empty", "", path("config/zintra")},
    };
    for (const auto& row : rows) {
        setenv("XDG_RUNTIME_DIR", row.runtime.c_str(), 1);
        EXPECT_EQ(instance_lock_folder(), row.folder) << row.what;
    }
    EXPECT_TRUE(std::filesystem::is_directory(path("config/zintra")));  // made for the lock
}

TEST_F(LoaderWindowTest, CloseDuringAnOperationClosesTheBoardAndSavesThePosition)
{
    ASSERT_TRUE(start_loader());
    connected_device = new BootloaderDevice();  // closed (and freed) by the close handling
    connected_device->usage = 0x1E;
    operation_state = 1;
    progress_dialog->Show();
    // Allowing a veto gives the check its meaning: the handler could refuse here, and must not,
    // even with an operation under way.
    wxCloseEvent close(wxEVT_CLOSE_WINDOW, main_frame->GetId());
    close.SetCanVeto(true);
    main_frame->ProcessWindowEvent(close);
    EXPECT_FALSE(close.GetVeto());
    EXPECT_EQ(connected_device, nullptr);
    close_loader();
    EXPECT_EQ(progress_dialog, nullptr);
    EXPECT_EQ(stored_int("pos_x", -1), 100);
    EXPECT_EQ(stored_int("pos_y", -1), 100);
}

TEST_F(LoaderWindowTest, RebootTooSoonTimerTickReachesNoHandler)
{
    ASSERT_TRUE(start_loader());
    // Created with wxID_ANY: whatever id the toolkit gives, it is not one of the handled timers'.
    EXPECT_NE(reboot_too_soon_timer->GetId(), ID_POLL_TIMER);
    EXPECT_NE(reboot_too_soon_timer->GetId(), ID_REDRAW_TIMER);
    attach_board(0x1B);
    operation_state = 0;
    clear_log();
    // The event carries the timer's id, so it is routed as a real tick would be, without waiting
    // for one.
    wxTimerEvent tick(*reboot_too_soon_timer);
    main_frame->ProcessWindowEvent(tick);
    EXPECT_TRUE(log_lines.empty());  // neither the poll nor the redraw handler ran
    EXPECT_EQ(shown_image_index(), 9);
}

TEST_F(LoaderWindowTest, IdleEventsCarryTheOperationSteps)
{
    ASSERT_TRUE(start_loader());
    wxIdleEvent resting;
    main_frame->ProcessWindowEvent(resting);
    EXPECT_FALSE(resting.MoreRequested());  // idle: nothing to do, nothing asked for

    // Waiting for the board after the EEPROM writer: one attempt per idle event.
    operation_state = 4;
    // Zeroed so that a single attempt shows as 1. No board is attached, so the attempt finds
    // nothing and the state stays 4.
    wait_rounds = 0;
    wxIdleEvent waiting;
    main_frame->ProcessWindowEvent(waiting);
    // Asking for more keeps idle events coming without user input; otherwise the waiting would
    // stall after one attempt.
    EXPECT_TRUE(waiting.MoreRequested());
    EXPECT_EQ(wait_rounds, 1u);
    EXPECT_EQ(operation_state, 4);
}

TEST_F(LoaderWindowTest, PollTimerTickReachesThePoll)
{
    write_file(path("watched.hex"), hex_text(0, 64));
    store_settings({{"dir", folder()}, {"file", "watched.hex"}});
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(poll_timer->GetId(), ID_POLL_TIMER);
    // Moves only the time stamp, 3 seconds on; the contents stay the same, so the poll has to go
    // by the time.
    auto later = std::filesystem::last_write_time(path("watched.hex")) + std::chrono::seconds(3);
    std::filesystem::last_write_time(path("watched.hex"), later);
    clear_log();
    // start_loader stopped the timer, so the tick is delivered by hand.
    wxTimerEvent tick(*poll_timer);
    main_frame->ProcessWindowEvent(tick);
    EXPECT_TRUE(logged("file changed"));
    // The poll also has to take over the new time as the file's known one.
    EXPECT_EQ(file_mtime, file_modification_time(folder(), "watched.hex"));
}
