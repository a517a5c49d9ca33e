// Menus, toolbar and the command state that refresh_commands keeps.
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/toolbar.h>

#include "gui_fixture.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"

namespace {

// Tests of the main window's commands, each driven through a loader started by the fixture. Most
// of them set up shared state (settings, a board, the operation state), send a command by its ID
// or call refresh_commands, then read the result back from the menu bar, the toolbar, the log and
// the loader's globals. Menu entries and tools share their IDs, so one ID is enough to check both.
// Settings have to be stored before start_loader, while a board is attached after it.
struct CommandCase {
    const char* name;
    int operation;
    int readable;
    bool board;
    bool automatic;
    bool open, program, reboot, auto_enabled;
};

// Checks both places a command appears, so a refresh that updates the menu but not the toolbar, or
// the reverse, fails. EXPECT rather than ASSERT lets the remaining commands of a case still be
// reported.
void expect_command(int id, bool enabled, const char* name, const char* which)
{
    EXPECT_EQ(menu_bar->IsEnabled(id), enabled) << name << ": menu entry " << which;
    EXPECT_EQ(tool_bar->GetToolEnabled(id), enabled) << name << ": tool " << which;
}

}  // namespace

TEST_F(LoaderWindowTest, MenusAndToolbarAsBuilt)
{
    ASSERT_TRUE(start_loader());
    ASSERT_EQ(menu_bar->GetMenuCount(), 3u);
    EXPECT_EQ(menu_bar->GetMenuLabelText(0), "File");
    EXPECT_EQ(menu_bar->GetMenuLabelText(1), "Operation");
    EXPECT_EQ(menu_bar->GetMenuLabelText(2), "Help");

    struct Entry {
        int menu;
        // Counts separators too: Quit is at 2 because a separator holds position 1, and Automatic
        // Mode is at 3 behind the one at 2.
        size_t position;
        int id;
        const char* label;
        const char* help;
        int icon;
    };  // -1: none
    const Entry entries[] = {
        {0, 0, ID_OPEN, "Open HEX File", "Choose HEX File", 0},
        {0, 2, wxID_EXIT, "Quit", "Quit This Program", -1},
        {1, 0, ID_PROGRAM, "Program", "Program HEX File", 2},
        {1, 1, ID_REBOOT, "Reboot", "Reboot The Processor", 4},
        {1, 3, ID_AUTO, "Automatic Mode", "Set Automatic Mode", -1},
        {2, 0, ID_VERBOSE_INFO, "Verbose Info", "Verbose Debug Information", 8},
        {2, 1, wxID_ABOUT, "About", "About This Program", -1},
    };
    for (const Entry& e : entries) {
        wxMenuItem* item = menu_bar->GetMenu(e.menu)->FindItemByPosition(e.position);
        // Must stop the test here, because the checks below dereference the item.
        ASSERT_NE(item, nullptr) << e.label;
        EXPECT_EQ(item->GetId(), e.id) << e.label;
        EXPECT_EQ(item->GetItemLabel(), e.label);  // no mnemonic, no accelerator
        EXPECT_EQ(item->GetHelp(), e.help);
        // Works in both directions: an entry with icon -1 must have no bitmap at all.
        EXPECT_EQ(item->GetBitmap().IsOk(), e.icon >= 0) << e.label;
        if (e.icon >= 0) {
            EXPECT_TRUE(same_pixels(item->GetBitmap(), load_image(e.icon))) << e.label;
        }
    }
    EXPECT_TRUE(menu_bar->GetMenu(0)->FindItemByPosition(1)->IsSeparator());
    EXPECT_TRUE(menu_bar->GetMenu(1)->FindItemByPosition(2)->IsSeparator());
    EXPECT_TRUE(menu_bar->FindItem(ID_AUTO)->IsCheckable());

    EXPECT_EQ(tool_bar->GetName(), "toolbar");
    EXPECT_EQ(tool_bar->GetToolBitmapSize(), wxSize(24, 24));
    ASSERT_EQ(tool_bar->GetToolsCount(), 5u);
    // The three arrays run in parallel by toolbar position; -1 marks the separator at position 3,
    // whose tip and picture are never read.
    const int tool_ids[] = {ID_OPEN, ID_PROGRAM, ID_REBOOT, -1, ID_AUTO};
    const char* tips[] = {"Open HEX File", "Program", "Reboot", "", "Automatic Mode"};
    // Open, Program and Reboot use 1, 3 and 5 here but 0, 2 and 4 in the menu, so each has a
    // separate image per place. Picture 7 is the Automatic Mode tool while the mode is off.
    const int pictures[] = {1, 3, 5, -1, 7};
    for (int i = 0; i < 5; ++i) {
        const wxToolBarToolBase* tool = tool_bar->GetToolByPos(i);
        if (tool_ids[i] < 0) {
            EXPECT_TRUE(tool->IsSeparator());
            continue;
        }
        EXPECT_EQ(tool->GetId(), tool_ids[i]);
        EXPECT_EQ(tool->GetShortHelp(), tips[i]);
        EXPECT_EQ(tool->GetLabel(), "");
        EXPECT_EQ(tool->GetLongHelp(), "");
        EXPECT_TRUE(same_pixels(tool->GetNormalBitmap(), load_image(pictures[i]))) << tips[i];
    }
    EXPECT_EQ(main_frame->GetStatusBar()->GetFieldsCount(), 1);
    EXPECT_EQ(main_frame->GetStatusBar()->GetName(), "status_line");
}

TEST_F(LoaderWindowTest, OnlyOpenIsEnabledAfterStartUp)
{
    ASSERT_TRUE(start_loader());
    expect_command(ID_OPEN, true, "start-up", "Open");
    expect_command(ID_PROGRAM, false, "start-up", "Program");
    expect_command(ID_REBOOT, false, "start-up", "Reboot");
    expect_command(ID_AUTO, false, "start-up", "Automatic Mode");
}

// The table spells out the rules: Open needs no running operation; Program also needs a readable
// file and a board; Reboot needs a board but no file; Automatic Mode needs a file but no board. A
// nonzero operation state, 1 or 2 here, disables all four.
TEST_F(LoaderWindowTest, RefreshCommandsInEveryCase)
{
    ASSERT_TRUE(start_loader());
    // Run in this order, each case starts from the state the previous one left.
    const CommandCase cases[] = {
        {"idle, readable file, board, auto on", 0, 1, true, true, true, true, true, true},
        {"operation running", 1, 1, true, true, false, false, false, false},
        {"idle, nothing", 0, 0, false, false, true, false, false, false},
        {"idle, board, unreadable file", 0, 0, true, false, true, false, true, false},
        {"idle, readable file, no board", 0, 1, false, false, true, false, false, true},
        {"idle, readable file, board, auto off", 0, 1, true, false, true, true, true, true},
        {"operation running, nothing", 2, 0, false, false, false, false, false, false},
        {"idle, readable file, no board, auto on", 0, 1, false, true, true, false, false, true},
    };
    for (const CommandCase& c : cases) {
        operation_state = c.operation;
        file_readable = c.readable;
        // Zero stands for no board.
        attach_board(c.board ? 0x1E : 0);
        auto_mode = c.automatic;
        // The state above is assigned directly, so this call is what brings menu and toolbar into
        // line with it.
        refresh_commands();
        expect_command(ID_OPEN, c.open, c.name, "Open");
        expect_command(ID_PROGRAM, c.program, c.name, "Program");
        expect_command(ID_REBOOT, c.reboot, c.name, "Reboot");
        expect_command(ID_AUTO, c.auto_enabled, c.name, "Automatic Mode");
        // The check mark and the tool's picture are compared only where Automatic Mode is enabled:
        // the first, fifth, sixth and eighth cases, which cover on, off, off and on.
        if (c.operation == 0 && c.readable) {
            EXPECT_EQ(menu_bar->IsChecked(ID_AUTO), c.automatic) << c.name;
            EXPECT_TRUE(same_pixels(tool_bar->FindById(ID_AUTO)->GetNormalBitmap(), load_image(c.automatic ? 6 : 7)))
                << c.name;
        }
    }
}

TEST_F(LoaderWindowTest, AutomaticModeWithFileAndNoBoardOnlySwitchesTheFlag)
{
    write_file(path("blink.hex"), hex_text(0, 256));
    store_settings({{"dir", folder()}, {"file", "blink.hex"}});
    ASSERT_TRUE(start_loader());
    // Confirms that the stored folder and file name were picked up at start-up; the rest of the
    // test depends on a readable file.
    ASSERT_EQ(file_readable, 1);
    send_command(ID_AUTO);
    EXPECT_TRUE(auto_mode);
    EXPECT_TRUE(logged("Auto Button event"));
    EXPECT_TRUE(logged("Auto mode: enabled"));
    // Without a board, switching the mode on starts nothing.
    EXPECT_EQ(operation_state, 0);
    EXPECT_TRUE(menu_bar->IsChecked(ID_AUTO));
    EXPECT_TRUE(same_pixels(tool_bar->FindById(ID_AUTO)->GetNormalBitmap(), load_image(6)));

    // The same command toggles, so a second one must undo the flag, the check mark and the
    // picture.
    send_command(ID_AUTO);
    EXPECT_FALSE(auto_mode);
    EXPECT_TRUE(logged("Auto mode: disabled"));
    EXPECT_FALSE(menu_bar->IsChecked(ID_AUTO));
    EXPECT_TRUE(same_pixels(tool_bar->FindById(ID_AUTO)->GetNormalBitmap(), load_image(7)));
}

TEST_F(LoaderWindowTest, AutomaticModeIsLeftAloneDuringAnOperation)
{
    ASSERT_TRUE(start_loader());
    operation_state = 1;
    // The handler runs, as its log line shows, but has to leave the flag alone while the operation
    // state is nonzero.
    send_command(ID_AUTO);
    EXPECT_TRUE(logged("Auto Button event"));
    EXPECT_FALSE(auto_mode);
    // Adding both counts rules out a switch on followed by a switch back, which the flag alone
    // would not reveal.
    EXPECT_EQ(count_logged("Auto mode: enabled") + count_logged("Auto mode: disabled"), 0);
}

TEST_F(LoaderWindowTest, AutomaticModeSwitchedOnWithABoardProgramsAtOnce)
{
    write_file(path("blink.hex"), hex_text(0, 256));
    store_settings({{"dir", folder()}, {"file", "blink.hex"}});
    ASSERT_TRUE(start_loader());
    attach_board(0x1E);
    send_command(ID_AUTO);
    EXPECT_TRUE(auto_mode);
    // File and board are both present, so the operation has already begun when send_command
    // returns, with no separate Program command.
    EXPECT_EQ(operation_state, OPERATION_PROGRAM);
    EXPECT_TRUE(progress_dialog->IsShown());
    for (int id : {ID_OPEN, ID_PROGRAM, ID_REBOOT, ID_AUTO}) expect_command(id, false, "operation started", "any");
}

TEST_F(LoaderWindowTest, CommandsWithoutTheirPreconditionsOnlyLog)
{
    ASSERT_TRUE(start_loader());
    // Both commands reach their handlers although start-up leaves them disabled, so the handlers
    // must check the preconditions themselves.
    send_command(ID_PROGRAM);  // no board, no file
    send_command(ID_REBOOT);   // no board
    EXPECT_TRUE(logged("Program event"));
    EXPECT_TRUE(logged("Reboot event"));
    EXPECT_EQ(operation_state, 0);

    attach_board(0x1B);  // a board, but still no readable file
    // Limits the "begin operation" check below to what this second Program command logs.
    clear_log();
    send_command(ID_PROGRAM);
    EXPECT_EQ(operation_state, 0);
    EXPECT_FALSE(logged("begin operation"));
}

// Reboot depends on the board alone; no settings are stored here, so no file is chosen.
TEST_F(LoaderWindowTest, RebootWithABoardAndNoFileStartsTheReboot)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x1B);
    send_command(ID_REBOOT);
    EXPECT_EQ(operation_state, OPERATION_REBOOT);
    EXPECT_FALSE(progress_dialog->IsShown());  // never shown for a reboot
}

TEST_F(LoaderWindowTest, MenuHelpNeverReachesTheStatusLine)
{
    ASSERT_TRUE(start_loader());
    const std::string before = status_text();
    // Pins a known, non-empty text, so the comparisons below would notice it being replaced or
    // cleared.
    ASSERT_EQ(before, "No file specified");
    // By default a wxWidgets frame answers this event by showing the entry's help string in its
    // status bar, here "Program HEX File"; the loader keeps that line for its own messages.
    wxMenuEvent highlight(wxEVT_MENU_HIGHLIGHT, ID_PROGRAM, menu_bar->GetMenu(1));
    main_frame->ProcessWindowEvent(highlight);
    EXPECT_EQ(status_text(), before);
    main_frame->DoGiveHelp("Program HEX File", true);  // through the frame's own hook too
    EXPECT_EQ(status_text(), before);
}
