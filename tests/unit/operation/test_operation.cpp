/*
 * Drives the loader's controller through start_operation, operation_step, check_presence and
 * on_poll_timer, with the board, the window and the message boxes replaced by scripts. A test sets
 * the script, starts an operation or lets a board arrive, repeats idle steps until the controller
 * wants no more, and then compares block addresses, pauses, log lines, box texts and result
 * pictures. The fixture restores the shared globals before each test; tests that loop over cases
 * have to restore what they disturbed themselves. Callbacks run while a box is up play the part of
 * other events, which is how the checks after a box are reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "bootloader/block_protocol.h"
#include "bootloader/board_constants.h"
#include "bootloader/hid_access.h"
#include "firmware/board_models.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "loader/current_file.h"
#include "loader/loader_state.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"
#include "scripted_board.h"
#include "tests/support/test_names.h"

namespace {

// At namespace scope because capture_log is a plain function with no fixture to reach; SetUp and
// several case loops empty it.
std::vector<std::string> log_lines;
void capture_log(const char* line)
{
    log_lines.push_back(line);
}

// Compares whole lines, so a changed number or ending in a log text makes this false.
bool logged(const std::string& line)
{
    return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
}

// Answers every modal dialog at once and remembers what it would have shown.
struct BoxAnswers : wxModalDialogHook {
    struct Box {
        std::string caption, message;
        long style;
        std::string ok_label;
    };
    std::vector<Box> shown;
    // Returned for each dialog until changed. A callback may change it while a box is up, and the
    // new value then answers that same box.
    int answer = wxID_OK;
    std::function<void()> while_shown;  // what other events do meanwhile
    // A result other than wxID_NONE tells the toolkit not to show the dialog and to use the value
    // as the dialog's answer, so ShowModal returns at once.
    int Enter(wxDialog* dialog) override
    {
        // Runs before the box is recorded and before the answer is read. A box opened by the
        // callback therefore lands in shown ahead of the one that was up first.
        if (while_shown) while_shown();
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box != nullptr) {
            shown.push_back({box->GetCaption().ToStdString(), box->GetMessage().ToStdString(),
                             box->GetMessageDialogStyle(), box->GetOKLabel().ToStdString()});
        } else {
            // Other dialogs are recorded as well, so a test that expects no box or an exact number
            // of boxes still notices them.
            shown.push_back({"(not a message box)", "", 0, ""});
        }
        return answer;
    }
    void Exit(wxDialog*) override {}
};

// Masks the style before comparison, leaving the buttons, the icon and the centring; further bits
// the toolkit keeps in the style do not disturb the tests.
constexpr long BOX_STYLE_BITS = wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE;

// Usages of the board table.
constexpr uint16_t ALPHA = 0x19, MAX_ALPHA = 0x1A, BRAVO = 0x1B, KILO = 0x1D, LIMA = 0x1E, UNNAMED_512K = 0x1F,
                   MIKE = 0x20;

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, so that nothing below works with a script left over from the preceding
        // test. The globals after it belong to the loader and are not covered by this reset.
        reset_stand_ins();
        operation_state = 0;
        auto_mode = false;
        online_count = offline_count = 0;
        update_holdoff = 0;
        wait_rounds = 0;
        connected_device = nullptr;
        eeprom_writer_length = eeprom_write_offset = 0;
        current_directory = "/w/";
        current_file_name = "blink.hex";
        file_readable = 1;
        file_mtime = 1;
        file_settling = false;
        program_when_settled = false;
        // An empty firmware image: filler 0xFF in the data and no byte marked as present. Blocks
        // are chosen by the marks, while the filler is what goes out for the unmarked bytes of a
        // chosen block.
        std::memset(firmware_image.data, 0xFF, sizeof firmware_image.data);
        std::memset(firmware_image.present, 0, sizeof firmware_image.present);
        settings_store = &store;
        forget_remembered_code_size();
        log_lines.clear();
        // The former sink is kept and put back in TearDown, since the sink outlives the fixture.
        previous_sink = verbose_log_set_sink(capture_log);

        // Real widgets, so that tests can read back the label, the gauge and whether the dialog is
        // shown. The fixture keeps its own pointers to the two children.
        dialog = new wxDialog(nullptr, wxID_ANY, "Programming");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        text = new wxStaticText(dialog, 10000, "Programing");
        gauge = new wxGauge(dialog, 10001, 124, wxDefaultPosition, wxSize(140, -1));
        sizer->Add(text, 0, wxALIGN_CENTER | wxALL, 5);
        sizer->Add(gauge, 0, wxALIGN_CENTER | wxALL, 5);
        dialog->SetSizerAndFit(sizer);
        progress_dialog = dialog;
        redraw_timer = new wxTimer();
        reboot_too_soon_timer = new wxTimer();
        boxes.Register();
    }

    void TearDown() override
    {
        boxes.Unregister();
        delete redraw_timer;
        delete reboot_too_soon_timer;
        redraw_timer = reboot_too_soon_timer = nullptr;
        progress_dialog = nullptr;
        // Destroys the label and the gauge with it, as they are the dialog's children; they must
        // not be deleted separately.
        dialog->Destroy();
        // A test may end with the board still open, and the pointer is a global the next test
        // would inherit.
        if (connected_device != nullptr) hid_close_for_test();
        verbose_log_set_sink(previous_sink);
        settings_store = nullptr;
    }

    // Deletes the device directly instead of going through hid_close, so board.closes counts just
    // what the controller closed.
    void hid_close_for_test()
    {
        delete connected_device;
        connected_device = nullptr;
    }

    // A board of that model in bootloader mode, already connected.
    void attach(uint16_t usage, int version = 100)
    {
        board.usage = usage;
        board.version = version;
        board.attached = true;
        // Opened through the scripted HID layer, which gives the device the handle of the current
        // generation; a device built by hand would be taken for a stale one.
        connected_device = hid_open_bootloader();
        // Forgets this helper's own open, so the counters afterwards show the controller's
        // attempts alone.
        board.opens = board.open_attempts = 0;
    }

    // Writes a pattern that depends on the address, 5 at address 0 and 18 at address 1, so that a
    // block sent from the wrong place usually differs. It marks the same bytes as present. The
    // range must lie inside the image, as nothing here checks it.
    static void put_data(int32_t address, int32_t length)
    {
        for (int32_t i = 0; i < length; i++) {
            firmware_image.data[address + i] = static_cast<uint8_t>((address + i) * 13 + 5);
            firmware_image.present[address + i] = 1;
        }
    }

    // Runs idle steps until the controller asks for no more; returns them.
    static std::vector<bool> run_steps(size_t limit = 100000)
    {
        std::vector<bool> answers;
        // The limit keeps a controller that never finishes from hanging the test; the expectations
        // after the loop then fail instead. The final false is stored too, so a normal run ends
        // with it.
        while (answers.size() < limit) {
            bool more = operation_step();
            answers.push_back(more);
            if (!more) break;
        }
        return answers;
    }

    // Lists attempted writes in order, including one that failed, because the scripted board
    // records before it decides.
    static std::vector<uint32_t> write_addresses()
    {
        std::vector<uint32_t> addresses;
        for (const BlockWrite& w : board.writes) addresses.push_back(w.address);
        return addresses;
    }

    static int count_logged_prefix(const std::string& prefix)
    {
        return static_cast<int>(std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }

    MemorySettingsStore store;
    verbose_log_sink previous_sink = nullptr;
    BoxAnswers boxes;
    wxDialog* dialog = nullptr;
    wxStaticText* text = nullptr;
    wxGauge* gauge = nullptr;
};

// ---------------------------------------------------------------- start checks

TEST_F(Controller, StartDuringAnOperationDoesNothingAtAll)
{
    attach(BRAVO);
    // Any state other than 0 means busy. The test also checks that neither a log line nor a load
    // of the file happened, so the refusal has to come before everything else a start does.
    operation_state = 4;
    start_operation(OPERATION_PROGRAM);
    start_operation(OPERATION_REBOOT);
    EXPECT_EQ(operation_state, 4);
    EXPECT_TRUE(log_lines.empty());
    EXPECT_EQ(window.loads, 0);
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Controller, StartWithoutABoardIsRefusedForBothKinds)
{
    // Both kinds log the same line, worded for programming, and the comparison of the whole log
    // shows that nothing else was written.
    for (int kind : {OPERATION_PROGRAM, OPERATION_REBOOT}) {
        log_lines.clear();
        start_operation(kind);
        EXPECT_EQ(operation_state, 0);
        EXPECT_EQ(log_lines, std::vector<std::string>{"attempt to start program operation, device is not online!"});
    }
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Controller, UnreadableFileShowsFileErrorAndKeepsAutomaticMode)
{
    attach(BRAVO);
    put_data(0, 16);
    // Clears just the controller's flag; window.readable is still 1. A load before this check
    // would set the flag again and no box would come, so the check must precede the reload.
    file_readable = 0;
    auto_mode = true;
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(operation_state, 0);
    EXPECT_TRUE(auto_mode);
    EXPECT_TRUE(logged("attempt to start program operation, but file is not readable"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "File Error");
    EXPECT_EQ(boxes.shown[0].message, "Unable to program because the file is not readable\n");
    EXPECT_EQ(boxes.shown[0].style & BOX_STYLE_BITS, wxOK | wxICON_ERROR);
    EXPECT_TRUE(board.writes.empty());
}

TEST_F(Controller, RebootNeedsNoReadableFile)
{
    attach(BRAVO);
    file_readable = 0;
    start_operation(OPERATION_REBOOT);
    // A reboot goes directly to state 2, where a program start begins in state 1, and it skips the
    // file checks.
    EXPECT_EQ(operation_state, 2);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(dialog->IsShown()) << "no progress dialog for a reboot";
}

TEST_F(Controller, FileBuiltForAnotherBoardIsRefusedAndAutomaticModeGoesOff)
{
    attach(LIMA);
    put_data(0, 64);
    // 0x7E00 is 32256 bytes, the code size of the Bravo and not of the Lima. The message names the
    // board the file was built for from this size alone.
    window.elf_size = 0x7E00;
    auto_mode = true;
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(operation_state, 0);
    // Unlike an unreadable file, a file for the wrong board switches automatic mode off.
    EXPECT_FALSE(auto_mode);
    EXPECT_TRUE(logged("Code size from .elf file = 32256"));
    EXPECT_TRUE(logged("Incompatible file, showing warning dialog"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "File Compatibility Error");
    EXPECT_EQ(boxes.shown[0].message,
              "Error: \"blink.hex\" is not compiled for this board.\n\nCompiled for:  \"Zintra Bravo (ATMEGA32U4)\"\n"
              "This board is:  \"Zintra Lima (MK20DX256)\"\n\nYou must configure and recompile for the correct "
              "board type.\n\nTo change the board configuration using a Makefile, edit the MCU variable inside the "
              "Makefile.\n\nTo change the board configuration using the Arduino IDE, use the Tools -> Boards menu.");
    // One button that only dismisses it: the OK button, labelled Cancel
    // (wxCANCEL alone gets an OK button added beside it on GTK).
    EXPECT_EQ(boxes.shown[0].style & BOX_STYLE_BITS, wxOK | wxICON_ERROR | wxCENTRE);
    EXPECT_EQ(boxes.shown[0].ok_label, "Cancel");
    EXPECT_TRUE(board.writes.empty());
    EXPECT_EQ(window.loads, 1) << "the file is read again before the check";
    EXPECT_EQ(window.elf_paths, std::vector<std::string>{"/w/blink.elf"}) << "the ELF file beside the current file";
}

TEST_F(Controller, MatchingOrMissingElfStartsTheOperation)
{
    // A size of 0 stands for an ELF file that gave no answer and must not block the start; 0x7E00
    // is the Bravo's own size. State and device are put back by hand at the end of each round.
    for (int elf_size : {0, 0x7E00}) {
        attach(BRAVO);
        put_data(0, 16);
        window.elf_size = elf_size;
        start_operation(OPERATION_PROGRAM);
        EXPECT_EQ(operation_state, 1) << elf_size;
        EXPECT_TRUE(boxes.shown.empty());
        operation_state = 0;
        hid_close_for_test();
    }
}

TEST_F(Controller, DataBeyondTheChipAsksAndCancelLeavesEverythingAsItWas)
{
    attach(ALPHA);  // 0x3E00 bytes
    put_data(0, 16);
    // 0x3F00 lies 256 bytes above the 0x3E00 the Alpha can hold, so these 16 bytes alone bring up
    // the question.
    put_data(0x3F00, 16);
    auto_mode = true;
    boxes.answer = wxID_CANCEL;
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(operation_state, 0);
    EXPECT_TRUE(auto_mode);
    EXPECT_TRUE(logged("file contains data beyond chip capacity"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "File Too Large");
    EXPECT_EQ(boxes.shown[0].message,
              "The file contains data beyond the maximum usable\naddress.  If you continue, only the portion which\n"
              "fits within the chip will be programmed.  All other\ndata will be ignored.\n");
    EXPECT_EQ(boxes.shown[0].style & BOX_STYLE_BITS, wxOK | wxCANCEL | wxICON_QUESTION);
    EXPECT_TRUE(board.writes.empty());
}

TEST_F(Controller, DataBeyondTheChipAcceptedWritesOnlyWhatFits)
{
    attach(ALPHA);
    put_data(0, 16);
    put_data(0x3F00, 16);
    start_operation(OPERATION_PROGRAM);
    EXPECT_TRUE(logged("user accepted file too large!"));
    run_steps();
    // The block at 0x3F00 is dropped without an error, and the operation still ends as a success.
    EXPECT_EQ(write_addresses(), std::vector<uint32_t>{0});
    // Picture 12 for 1500 ms is the end of programming without a reboot. The other ends seen in
    // these tests are 14 for 1200 ms after a reboot, 13 for 4000 ms after a failed reboot and 11
    // for 4000 ms after failed programming.
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
}

TEST_F(Controller, BoardLostWhileTheUserDecidesIsNotProgrammed)
{
    attach(ALPHA);
    put_data(0x3F00, 16);
    boxes.while_shown = [] {
        // The poll, run by the box's event loop, finds the board gone.
        board.attached = false;
        // The script's departure is imitated by hand, and the new generation keeps the old handle
        // stale even if the board were attached again. check_presence then closes the device, so
        // the start must look at connected_device afresh after the box although the answer was OK.
        board.generation++;
        check_presence();
    };
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(offline_count, 1u);
    EXPECT_EQ(operation_state, 0);
    EXPECT_TRUE(board.writes.empty());
    EXPECT_TRUE(logged("attempt to start program operation, device is not online!"));
}

TEST_F(Controller, FileUnreadableWhenReadAgainIsNotProgrammed)
{
    attach(BRAVO);
    put_data(0, 16);
    auto_mode = true;
    // The flag from the last load is still 1, so the first check passes; the reload inside the
    // start sets it to 0 and a second check has to catch that.
    window.readable = 0;  // readable at the last load, broken now
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(window.loads, 1);
    EXPECT_EQ(operation_state, 0);
    EXPECT_TRUE(auto_mode);
    EXPECT_TRUE(logged("attempt to start program operation, but file is not readable"));
    EXPECT_FALSE(logged("begin operation"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "File Error");
    EXPECT_TRUE(board.writes.empty());
}

// While the "File Too Large" box waits, a "file:" command or the poll may load
// another file; the accepted answer was about the old one.
TEST_F(Controller, FileLoadedWhileTheUserDecidesIsCheckedAgain)
{
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // before the stand-in load runs
        // Total loads, those made by the callback included.
        int loads;
        std::vector<std::string> captions;
        bool checked_again;
        int state;
    };
    // Loads can be followed row by row. The start loads once and the callback's load makes two. A
    // changed name or time sends the start back through its checks, which load a third time if the
    // file is readable. The unreadable file stops at two, because the check of the flag comes
    // before the reload. Naming the same file again, with the same time, leaves the given answer
    // valid.
    const Case cases[] = {
        {"nothing loaded", nullptr, 1, {"File Too Large"}, false, 1},
        {"the same file named again", [] {}, 2, {"File Too Large"}, false, 1},
        {"another file, built for another board",
         [] {
             current_file_name = "other.hex";
             window.elf_size = 0x7E00;
         },
         3,
         {"File Too Large", "File Compatibility Error"},
         true,
         0},
        {"the same file saved again, now unreadable",
         [] {
             window.mtime = 2;
             window.readable = 0;
         },
         2,
         {"File Too Large", "File Error"},
         true,
         0},
        {"the same file saved again, still too large",
         [] { window.mtime = 3; },
         3,
         {"File Too Large", "File Too Large"},
         true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stand_ins();
        boxes.shown.clear();
        log_lines.clear();
        // reset_stand_ins does not reach these loader globals, and the preceding case may have
        // changed the name, the flag or the time.
        current_file_name = "blink.hex";
        file_readable = 1;
        file_mtime = 1;
        attach(ALPHA);
        put_data(0, 16);
        put_data(0x3F00, 16);
        // Just the first box triggers the event. In the last case a second "File Too Large" box
        // follows, and another load from there would spoil the count.
        bool first = true;
        boxes.while_shown = [&] {
            if (first && c.meanwhile) {
                c.meanwhile();
                load_current_file();
            }
            first = false;
        };
        start_operation(OPERATION_PROGRAM);
        EXPECT_EQ(window.loads, c.loads);
        std::vector<std::string> captions;
        for (const auto& box : boxes.shown) captions.push_back(box.caption);
        EXPECT_EQ(captions, c.captions);
        EXPECT_EQ(operation_state, c.state);
        EXPECT_EQ(logged("file changed while asking, checking it again"), c.checked_again);
        EXPECT_TRUE(board.writes.empty());
        operation_state = 0;
        hid_close_for_test();
    }
}

TEST_F(Controller, OperationStartedWhileTheUserDecidesIsNotStartedAgain)
{
    attach(ALPHA);
    put_data(0, 16);
    put_data(0x3F00, 16);
    boxes.while_shown = [] {
        // A remote command, run by the box's event loop, got there first.
        operation_state = 2;
    };
    // The accepted answer arrives when the state is already 2. The start must test the state again
    // after the box, or it would overwrite the running reboot with a program operation.
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(operation_state, 2);
    EXPECT_FALSE(logged("begin operation"));
    EXPECT_FALSE(dialog->IsShown());
}

TEST_F(Controller, BoardsAtOrBeyondTheImageSizeNeverAskAboutSize)
{
    for (uint16_t usage : {LIMA, UNNAMED_512K}) {
        attach(usage);
        // The data ends at 0x3FF10, close below 0x40000. Both boards can hold it, so the size
        // question must not appear and the start goes straight to state 1.
        put_data(0x3FF00, 16);
        start_operation(OPERATION_PROGRAM);
        EXPECT_EQ(operation_state, 1) << usage;
        EXPECT_TRUE(boxes.shown.empty()) << usage;
        operation_state = 0;
        hid_close_for_test();
    }
}

// ---------------------------------------------------------------- programming

TEST_F(Controller, ProgramWithAutomaticModeOffWritesEachBlockWithDataThenStops)
{
    attach(BRAVO);  // 128-byte blocks
    // 200 bytes touch the 128-byte blocks 0 and 1, and the single byte at 0x1000 touches block 32.
    // That makes three blocks, the gauge's range, and the empty blocks between are not sent.
    put_data(0, 200);
    put_data(0x1000, 1);
    start_operation(OPERATION_PROGRAM);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(gauge->GetRange(), 3);
    EXPECT_EQ(gauge->GetValue(), 0);
    EXPECT_EQ(text->GetLabel(), "Erasing...");

    std::vector<bool> steps = run_steps();
    // Three blocks take four steps, and the false of the last one is what ends the idle loop.
    EXPECT_EQ(steps, (std::vector<bool>{true, true, true, false}));
    ASSERT_EQ(write_addresses(), (std::vector<uint32_t>{0, 128, 0x1000}));
    for (const BlockWrite& w : board.writes) {
        ASSERT_EQ(w.data.size(), 128u);
        // Compares the whole block, so the unmarked bytes must go out as they stand in the image:
        // 72 filler bytes in the second block and 127 in the third.
        EXPECT_EQ(0, std::memcmp(w.data.data(), firmware_image.data + w.address, 128)) << w.address;
    }
    EXPECT_EQ(gauge->GetValue(), 3);
    EXPECT_EQ(text->GetLabel(), "Programming");
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
    EXPECT_TRUE(logged("flash, block=32, bs=128, auto=0"));
    EXPECT_NE(connected_device, nullptr) << "the board stays connected";
    EXPECT_FALSE(reboot_too_soon_timer->IsRunning());
}

TEST_F(Controller, ProgramWithAutomaticModeOnRebootsAndStartsTheSafetyTimer)
{
    attach(BRAVO);
    put_data(0, 16);
    auto_mode = true;
    // The board answers two questions and is gone at the third. This gives "waited 2" in the log
    // and one 50 ms pause after each of the two answers.
    board.online_answers_before_leaving = 2;
    start_operation(OPERATION_PROGRAM);
    run_steps();
    // The reboot request is an ordinary block write to a special address, so it shows up in the
    // same list after the firmware.
    ASSERT_EQ(write_addresses(), (std::vector<uint32_t>{0, REBOOT_ADDRESS}));
    EXPECT_EQ(board.writes[1].data, std::vector<uint8_t>(128, 0));
    EXPECT_TRUE(logged("flash, block=0, bs=128, auto=1"));
    EXPECT_TRUE(logged("sending reboot"));
    EXPECT_TRUE(logged("offline, waited 2"));
    EXPECT_EQ(board.sleeps, (std::vector<int>{50, 50}));
    EXPECT_EQ(connected_device, nullptr);
    EXPECT_EQ(board.closes, 1);
    EXPECT_EQ(offline_count, 0u) << "a board the Loader rebooted is not counted as gone";
    EXPECT_TRUE(reboot_too_soon_timer->IsRunning());
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{14, 1200}}));
    EXPECT_TRUE(auto_mode);
}

TEST_F(Controller, BoardIgnoringTheRebootTimesOutAfterFiftyQuestions)
{
    attach(BRAVO);
    auto_mode = true;
    board.ignores_reboot = true;
    start_operation(OPERATION_REBOOT);
    board.online_queries = 0;  // the start's own look at the board is not one of them
    run_steps();
    EXPECT_EQ(board.online_queries, 50);
    // Fifty questions have 49 pauses between them; there is none after the last, when the timeout
    // is already certain.
    EXPECT_EQ(board.sleeps, std::vector<int>(49, 50));
    EXPECT_TRUE(logged("offline failed, timeout after 50"));
    EXPECT_TRUE(logged("reboot error"));
    EXPECT_FALSE(auto_mode);
    EXPECT_NE(connected_device, nullptr) << "the board is still in bootloader mode and stays open";
    EXPECT_FALSE(reboot_too_soon_timer->IsRunning());
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{13, 4000}}));
}

TEST_F(Controller, RebootRequestsCountTheUpdateHoldoffDown)
{
    struct Case {
        int before, after;
    };
    // A hold-off of 3 falls to 2 and one of 1 to 0, while 0 stays at 0 instead of going negative.
    // The count moves once for a whole reboot operation.
    for (Case c : {Case{3, 2}, Case{1, 0}, Case{0, 0}}) {
        attach(BRAVO);
        update_holdoff = c.before;
        start_operation(OPERATION_REBOOT);
        run_steps();
        EXPECT_EQ(update_holdoff, c.after) << c.before;
        board.attached = false;
        hid_close_for_test();
    }
}

TEST_F(Controller, WriteFailureClosesTheBoardOnlyWhenItIsGone)
{
    struct Case {
        bool unplug;
        bool open_after;
    };
    for (Case c : {Case{true, false}, Case{false, true}}) {
        reset_stand_ins();
        attach(BRAVO);
        put_data(0, 300);
        auto_mode = true;
        // Index 1 is the second write. The 300 bytes need three blocks, so two recorded writes,
        // the failed one among them, prove that the third was not tried.
        board.fail_write = 1;
        board.unplug_on_fail = c.unplug;
        start_operation(OPERATION_PROGRAM);
        run_steps();
        EXPECT_TRUE(logged("program: write error"));
        EXPECT_EQ(connected_device != nullptr, c.open_after) << c.unplug;
        // Even the unplugged board is not counted as gone: the controller closes it as part of the
        // failed operation, and offline_count is left to the presence check.
        EXPECT_EQ(offline_count, 0u);
        EXPECT_FALSE(auto_mode);
        EXPECT_FALSE(dialog->IsShown());
        EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{11, 4000}}));
        EXPECT_EQ(board.writes.size(), 2u) << "nothing is written after the failure";
        if (connected_device != nullptr) hid_close_for_test();
    }
}

// ---------------------------------------------------------------- EEPROM

TEST_F(Controller, EepromWriterWithinOneBlockWritesTwoBlocksThenReboots)
{
    attach(BRAVO);
    put_data(0, 16);
    window.eeprom_length = 100;
    // The board is gone at the first question after the reboot request, so no pause is spent
    // waiting for it to leave and the three pauses checked below belong to the wait for its
    // return.
    board.online_answers_before_leaving = 0;
    board.failed_opens_before_return = 3;
    start_operation(OPERATION_PROGRAM);
    run_steps();
    // Writer blocks at 0 and 128 (the second past its end), the reboot into
    // the writer, then the firmware from block 0.
    ASSERT_EQ(write_addresses(), (std::vector<uint32_t>{0, 128, REBOOT_ADDRESS, 0}));
    EXPECT_EQ(0, std::memcmp(board.writes[0].data.data(), eeprom_writer_image, 100));
    EXPECT_EQ(0, std::memcmp(board.writes[3].data.data(), firmware_image.data, 128));
    EXPECT_TRUE(logged("eeprom, block=0, bs=128"));
    EXPECT_TRUE(logged("eeprom, block=1, bs=128"));
    EXPECT_TRUE(logged("rebooting to eeprom writer"));
    EXPECT_TRUE(logged("eeprom write finished, waited 3"));
    // The writer is used up by this operation; a length left over would send it again with the
    // next start.
    EXPECT_EQ(eeprom_writer_length, 0);
    EXPECT_EQ(board.sleeps, (std::vector<int>{50, 50, 50})) << "three failed looks for the board";
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
    EXPECT_EQ(gauge->GetValue(), 1) << "only firmware blocks move the gauge";
}

// The writer image a start's cross-check prepared goes with that start when
// it is refused, and with the operation when it ends before sending it: no
// later operation may find it waiting.
TEST_F(Controller, WriterImageNeverOutlivesTheStartOrOperationThatPreparedIt)
{
    struct Case {
        const char* name;
        uint16_t usage;
        int elf_size;
        bool too_large;
        int answer;
        int fail_write;
        bool board_leaves_during_box;
        int state_after_start;
    };
    // The first three cases are refused before anything is sent and must drop the image at that
    // point. The fourth is accepted, sends the writer's first block and fails on the second, so
    // there the end of the operation has to drop it.
    const Case cases[] = {
        {"file for another board", ALPHA, 0x7E00, false, wxID_OK, -1, false, 0},
        {"too large, cancelled", ALPHA, 0, true, wxID_CANCEL, -1, false, 0},
        {"board lost while asking", ALPHA, 0, true, wxID_OK, -1, true, 0},
        {"write failure in the writer's blocks", BRAVO, 0x7E00, false, wxID_OK, 1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stand_ins();
        boxes.shown.clear();
        // The reset of the scripts leaves the firmware image alone, and bytes marked at 0x3F00 in
        // one case would otherwise still be there in the next.
        std::memset(firmware_image.present, 0, sizeof firmware_image.present);
        attach(c.usage);
        put_data(0, 16);
        if (c.too_large) put_data(0x3F00, 16);
        window.elf_size = c.elf_size;
        // Long enough for several blocks of 128 bytes, so that the failing write with index 1
        // still lies within the writer.
        window.eeprom_length = 356;
        board.fail_write = c.fail_write;
        boxes.answer = c.answer;
        boxes.while_shown = [&c] {
            if (!c.board_leaves_during_box) return;
            board.attached = false;
            board.generation++;
            check_presence();
        };
        start_operation(OPERATION_PROGRAM);
        EXPECT_EQ(operation_state, c.state_after_start);
        // For the refused cases the state is already 0 and this must change nothing; the accepted
        // one runs into its write failure here.
        run_steps();
        EXPECT_EQ(operation_state, 0);
        EXPECT_EQ(eeprom_writer_length, 0);
        // The cases that set no failing write are the refused ones, and those may not have sent a
        // single block.
        if (c.fail_write < 0) {
            EXPECT_TRUE(board.writes.empty());
        }
        if (connected_device != nullptr) hid_close_for_test();
    }
}

// The one exception: a start whose box was up while a remote command began
// an operation leaves that operation's image alone.
TEST_F(Controller, RefusedStartLeavesTheImageOfAnOperationBegunMeanwhile)
{
    attach(ALPHA);
    put_data(0, 16);
    put_data(0x3F00, 16);
    window.eeprom_length = 356;
    board.online_answers_before_leaving = 0;
    board.failed_opens_before_return = 0;
    boxes.answer = wxID_CANCEL;
    bool nested = false;
    // The outer start's box runs this callback, which starts a second operation. That start opens
    // its own box, whose callback returns at once because nested is set, and is accepted. Back in
    // the outer box the answer is Cancel, so the outer start is refused while the inner one is
    // already in state 1 with its writer image prepared. Clearing the image at that point would
    // make the inner operation skip the EEPROM.
    boxes.while_shown = [this, &nested] {
        if (nested) return;
        nested = true;
        // "auto:on", run by the box's event loop: its own start is accepted.
        boxes.answer = wxID_OK;
        start_operation(OPERATION_PROGRAM);
        boxes.answer = wxID_CANCEL;
    };
    start_operation(OPERATION_PROGRAM);
    EXPECT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(operation_state, 1);
    EXPECT_EQ(eeprom_writer_length, 356);
    run_steps();
    EXPECT_EQ(board.writes.front().address, 0u);
    EXPECT_EQ(0, std::memcmp(board.writes.front().data.data(), eeprom_writer_image, 128));
    // No failed open was scripted, so the first look already finds the board and the wait is 0.
    EXPECT_TRUE(logged("eeprom write finished, waited 0"));
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
}

TEST_F(Controller, FullEepromWriterReadsItsLastBlockFromTheSpareBlock)
{
    attach(MAX_ALPHA);  // 256-byte blocks
    put_data(0, 16);
    window.eeprom_length = EEPROM_WRITER_SIZE;
    board.failed_opens_before_return = 0;
    start_operation(OPERATION_PROGRAM);
    run_steps();
    // One block more than the full writer fills. It starts exactly at EEPROM_WRITER_SIZE, so its
    // contents are read from behind the writer and must be plain 0xFF filler.
    const int writer_blocks = EEPROM_WRITER_SIZE / 256 + 1;
    // An assertion, because the lines below index writes up to writer_blocks and would read
    // outside the vector if fewer blocks had been sent.
    ASSERT_GE(board.writes.size(), static_cast<size_t>(writer_blocks + 1));
    const BlockWrite& past_end = board.writes[writer_blocks - 1];
    EXPECT_EQ(past_end.address, static_cast<uint32_t>(EEPROM_WRITER_SIZE));
    EXPECT_EQ(past_end.data, std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(board.writes[writer_blocks].address, REBOOT_ADDRESS);
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
}

TEST_F(Controller, EepromWriterThatNeverComesBackTimesOut)
{
    attach(BRAVO);
    put_data(0, 16);
    window.eeprom_length = 60;
    auto_mode = true;
    board.online_answers_before_leaving = 0;
    start_operation(OPERATION_PROGRAM);
    run_steps();
    // failed_opens_before_return keeps its default of -1, so the board does not return. The
    // controller gives up after 100 looks with 99 pauses of 50 ms, just under five seconds.
    EXPECT_EQ(board.open_attempts, 100);
    EXPECT_EQ(board.sleeps, std::vector<int>(99, 50));
    EXPECT_TRUE(logged("timeout waiting for eeprom program"));
    EXPECT_FALSE(auto_mode);
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(connected_device, nullptr);
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{11, 4000}}));
}

// While the board is away in a detour, another board in bootloader mode at
// another port is not taken for it: it has had no checks, and the board
// that left would come back to find itself unprogrammed.
TEST_F(Controller, DetoursTakeUpOnlyTheBoardThatLeft)
{
    struct Case {
        const char* name;
        uint16_t usage;
        int version;
        int eeprom_length;
        const char* finished_line;
    };
    // Both ways of going away and coming back are covered: the reboot into the EEPROM writer, and
    // the update, which needs an old version on a Kilo. Three failed opens read as "waited 3" in
    // the first and, at 100 ms each, as 0.3 seconds in the second.
    const Case cases[] = {
        {"EEPROM writer", BRAVO, 100, 100, "eeprom write finished, waited 3"},
        {"bootloader update", KILO, 101, 0, "Bootloader update finished, 0.3 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_stand_ins();
        log_lines.clear();
        attach(c.usage, c.version);
        put_data(0, 16);
        window.eeprom_length = c.eeprom_length;
        // While this board is away, the script hands the other one to any open without a location.
        // A single scan for any board during the wait would therefore raise other_opens.
        board.other_waiting = true;
        board.online_answers_before_leaving = 0;
        board.failed_opens_before_return = 3;
        start_operation(OPERATION_PROGRAM);
        run_steps();
        EXPECT_EQ(board.other_opens, 0);
        EXPECT_EQ(board.other_writes, 0);
        EXPECT_TRUE(logged(c.finished_line));
        EXPECT_EQ(write_addresses().back(), 0u) << "the firmware goes to the board that came back";
        EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
        ASSERT_NE(connected_device, nullptr);
        EXPECT_EQ(connected_device->location, "1-1");
        hid_close_for_test();
    }
}

// ---------------------------------------------------------------- bootloader update

// Blocks of the Kilo's updater at 1024 bytes: part A in blocks 0-1, part B
// from 0x1C00 (block 7) for 16896 bytes (through block 23).
std::vector<uint32_t> kilo_updater_addresses()
{
    std::vector<uint32_t> a = {0, 1024};
    // 16896 bytes are 16.5 blocks of 1024, so the half block takes a seventeenth: blocks 7 to 23.
    for (uint32_t block = 7; block <= 23; block++) a.push_back(block * 1024);
    return a;
}

TEST_F(Controller, OutdatedKiloIsUpdatedThenProgrammedInOneOperation)
{
    attach(KILO, 101);
    put_data(0, 16);
    board.online_answers_before_leaving = 1;
    board.failed_opens_before_return = 5;
    start_operation(OPERATION_PROGRAM);
    // One step is enough to find the old version and turn to state 5; no firmware block may be
    // written before the update.
    EXPECT_TRUE(operation_step());
    EXPECT_EQ(operation_state, 5);
    // Eighty rounds of 100 ms make up the estimated 8 seconds, so the gauge counts waiting rounds
    // here and not blocks.
    EXPECT_EQ(gauge->GetRange(), 80);
    EXPECT_EQ(text->GetLabel(), "Bootloader Update");
    EXPECT_TRUE(logged("Bootloader upgrade: 1.01 -> 1.02"));
    run_steps();

    std::vector<uint32_t> expected = kilo_updater_addresses();
    expected.push_back(UPDATE_TRIGGER_ADDRESS);
    expected.push_back(0);  // the firmware's one block
    EXPECT_EQ(write_addresses(), expected);
    // Second from the end, because the firmware's one block follows it. The trigger is a full
    // block of 1024 zero bytes.
    EXPECT_EQ(board.writes[expected.size() - 2].data, std::vector<uint8_t>(1024, 0));
    // Six lines are due for five failed looks, starting at 0%. The last is 5 / 80, or 6.25%,
    // printed as 6%.
    for (int rounds = 0; rounds <= 5; rounds++) {
        char line[80];
        std::snprintf(line, sizeof line, "Bootloader update: %.0f%% of estimated 8 seconds", rounds / 80.0 * 100);
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_TRUE(logged("Bootloader update finished, 0.5 seconds"));
    EXPECT_TRUE(logged("Board is: Zintra Kilo (MK20DX128), version 1.02"));
    EXPECT_EQ(update_holdoff, 0);
    // The 100 ms pauses belong to the wait for the updated board. The pause while it was leaving
    // has another length and stays out of this count.
    EXPECT_EQ(std::count(board.sleeps.begin(), board.sleeps.end(), 100), 5);
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}}));
    EXPECT_EQ(gauge->GetRange(), 1) << "the gauge counts the firmware again after the update";
}

TEST_F(Controller, UpdateThatKeepsTheOldVersionHoldsOffLaterUpdates)
{
    attach(MIKE, 101);
    put_data(0, 16);
    board.failed_opens_before_return = 0;
    // The board returns with its old version, which would call for an update again at each start.
    // The hold-off of 100 breaks that circle.
    board.version_after_update = 101;
    start_operation(OPERATION_PROGRAM);
    run_steps();
    EXPECT_EQ(update_holdoff, 100);
    EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{12, 1500}})) << "programming goes on";

    // The device is still connected from the first operation, so the second start needs no new
    // attach and should add exactly the one firmware block.
    size_t writes_before = board.writes.size();
    start_operation(OPERATION_PROGRAM);
    run_steps();
    EXPECT_EQ(write_addresses().back(), 0u);
    EXPECT_EQ(board.writes.size(), writes_before + 1) << "no second update while held off";
}

TEST_F(Controller, UpdateIsOnlyTriedOnOldKiloAndMikeWithoutHoldoff)
{
    struct Case {
        uint16_t usage;
        int version;
        int holdoff;
        bool updates;
    };
    // An update needs a Kilo or Mike, a version below 1.02 and a hold-off of 0. Each row without
    // an update breaks one of these, apart from the Bravo and Lima rows, which differ in the
    // model.
    const Case cases[] = {
        {KILO, 101, 0, true},  {MIKE, 100, 0, true},  {KILO, 102, 0, false},
        {MIKE, 101, 1, false}, {LIMA, 101, 0, false}, {BRAVO, 100, 0, false},
    };
    for (const Case& c : cases) {
        reset_stand_ins();
        attach(c.usage, c.version);
        put_data(0, 16);
        update_holdoff = c.holdoff;
        start_operation(OPERATION_PROGRAM);
        operation_step();
        EXPECT_EQ(operation_state == 5, c.updates) << c.usage << " " << c.version << " " << c.holdoff;
        operation_state = 0;
        hid_close_for_test();
    }
}

TEST_F(Controller, FailedUpdatesEndTheOperationAndHoldOff)
{
    struct Case {
        const char* what;
        int fail_write;  // -1: none
        bool ignores;    // the trigger does not make it leave
        int comes_back;  // failed opens before it returns, -1 never
        int holdoff;
        const char* line;
    };
    // Each kind of failure leaves its own hold-off: 60 after a failed block, 40 when the board
    // would not leave, 25 when it did not return. Index 3 is the fourth updater block, well before
    // the trigger.
    const Case cases[] = {
        {"updater block not written", 3, false, 0, 60, "program: write error"},
        {"trigger ignored", -1, true, 0, 40, "reboot error"},
        {"never back", -1, false, -1, 25, "timeout waiting for bootloader"},
    };
    for (const Case& c : cases) {
        reset_stand_ins();
        log_lines.clear();
        attach(KILO, 101);
        put_data(0, 16);
        auto_mode = true;
        board.fail_write = c.fail_write;
        board.ignores_reboot = c.ignores;
        board.failed_opens_before_return = c.comes_back;
        // The hold-off of the preceding case would suppress the update and with it the failure
        // this case is after.
        update_holdoff = 0;
        start_operation(OPERATION_PROGRAM);
        run_steps();
        EXPECT_EQ(update_holdoff, c.holdoff) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what;
        EXPECT_FALSE(auto_mode) << c.what;
        EXPECT_FALSE(dialog->IsShown()) << c.what;
        EXPECT_EQ(window.ends, (std::vector<std::pair<int, int>>{{11, 4000}})) << c.what;
        if (c.comes_back < 0) {
            // 299 pauses of 100 ms, so the controller waits almost 30 seconds before giving up,
            // far beyond the estimated 8.
            EXPECT_EQ(std::count(board.sleeps.begin(), board.sleeps.end(), 100), 299) << c.what;
            EXPECT_EQ(connected_device, nullptr);
        }
        if (connected_device != nullptr) hid_close_for_test();
    }
}

// ---------------------------------------------------------------- presence

class Presence : public Controller {};

TEST_F(Presence, ArrivingBoardIsCountedReloadedAndShown)
{
    // The script is set directly instead of through attach, because here the controller has to
    // find and open the board itself.
    board.usage = BRAVO;
    board.attached = true;
    on_poll_timer();
    ASSERT_NE(connected_device, nullptr);
    // Compares the whole log, so the order counts as well: first the arrival with the code size,
    // then the board's name.
    EXPECT_EQ(log_lines, (std::vector<std::string>{"Device came online, code_size = 32256",
                                                   "Board is: Zintra Bravo (ATMEGA32U4), version 1.00"}));
    EXPECT_EQ(online_count, 1u);
    EXPECT_EQ(window.loads, 1);
    EXPECT_EQ(window.pictures, std::vector<int>{10});
    EXPECT_GE(window.refreshes, 1);
    EXPECT_EQ(operation_state, 0);

    on_poll_timer();
    EXPECT_EQ(online_count, 1u) << "an open board is only asked whether it is still there";
    EXPECT_EQ(board.opens, 1);
}

TEST_F(Presence, NoBoardMeansNothingLogged)
{
    check_presence();
    // A second look without a board must be as quiet as the first, or an idle loader would fill
    // the log with each poll.
    check_presence();
    EXPECT_TRUE(log_lines.empty());
    EXPECT_EQ(board.open_attempts, 2);
    EXPECT_EQ(online_count, 0u);
}

TEST_F(Presence, DepartingBoardIsCountedAndClosed)
{
    attach(BRAVO);
    board.attached = false;
    board.generation++;
    check_presence();
    EXPECT_EQ(connected_device, nullptr);
    EXPECT_EQ(board.closes, 1);
    EXPECT_EQ(offline_count, 1u);
    EXPECT_TRUE(logged("Device went offline"));
    EXPECT_EQ(window.pictures, std::vector<int>{9});
}

TEST_F(Presence, ResultPictureOnShowIsNotReplacedByPresenceChanges)
{
    // A running redraw_timer means that a result picture is still up. At 100 seconds it cannot run
    // out during the test, so both the arrival and the departure must be counted without a picture
    // being shown.
    redraw_timer->Start(100000, wxTIMER_ONE_SHOT);
    board.usage = BRAVO;
    board.attached = true;
    check_presence();
    board.attached = false;
    board.generation++;
    check_presence();
    EXPECT_EQ(online_count, 1u);
    EXPECT_EQ(offline_count, 1u);
    EXPECT_TRUE(window.pictures.empty());
    redraw_timer->Stop();
}

TEST_F(Presence, ArrivalInAutomaticModeProgramsAtOnce)
{
    put_data(0, 16);
    auto_mode = true;
    board.usage = BRAVO;
    board.attached = true;
    check_presence();
    // The start happens inside check_presence, with no further poll needed; state 1 shows that it
    // was accepted but has written nothing yet.
    EXPECT_EQ(operation_state, 1);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(window.pictures, std::vector<int>{10});
}

TEST_F(Presence, QuickReturnAfterOwnRebootSwitchesAutomaticModeOff)
{
    put_data(0, 16);
    auto_mode = true;
    // Stands in the state an automatic reboot leaves behind. An arrival while this timer runs
    // switches automatic mode off instead of programming, which would otherwise repeat endlessly.
    reboot_too_soon_timer->Start(1000, wxTIMER_ONE_SHOT);
    board.usage = BRAVO;
    board.attached = true;
    check_presence();
    reboot_too_soon_timer->Stop();
    EXPECT_EQ(operation_state, 0);
    EXPECT_FALSE(auto_mode);
    EXPECT_EQ(online_count, 1u);
    EXPECT_TRUE(logged("reboot too soon timer still running, oh no!"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "Auto Mode Disabled");
    EXPECT_EQ(boxes.shown[0].style & BOX_STYLE_BITS, wxOK | wxICON_EXCLAMATION);
    // Word for word, including its doubled "code that" and the final line feed.
    EXPECT_EQ(boxes.shown[0].message,
              "Automatic mode has been disabled, because\nthe board returned to bootloader mode very\n"
              "quickly.  This is a safety feature to prevent\nan endless loop of continuously reprogramming\n"
              "when the file is blank or contains code that\ncode that quits or 'crashes' in a way which\n"
              "jumps to the bootloader.\n\nIf your code intentionally jumps to the\nbootloader expecting an "
              "automatic update,\nplease add a 2 second delay to avoid\nthis automatic mode safety feature\n");
    EXPECT_TRUE(board.writes.empty());
}

// The safety rule is about the board the Loader rebooted: one at another
// port, waiting while that board was programmed, is no crash loop.
TEST_F(Presence, QuickArrivalElsewhereIsProgrammed)
{
    const struct {
        const char* rebooted_at;
        bool rule_fires;
    } cases[] = {{"1-1", true}, {"1-2", false}, {"", true}};
    // The scripted board sits at 1-1. If 1-1 was the port rebooted, the box appears and automatic
    // mode goes off; if it was 1-2, the arrival is programmed even though the timer is running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rebooted_at);
        reset_stand_ins();
        boxes.shown.clear();
        // A case in which the rule did not fire ended in state 1, and with that state the next
        // presence check would do nothing.
        operation_state = 0;
        put_data(0, 16);
        auto_mode = true;
        rebooted_location = c.rebooted_at;
        reboot_too_soon_timer->Start(1000, wxTIMER_ONE_SHOT);
        board.usage = BRAVO;
        board.attached = true;  // at 1-1
        check_presence();
        reboot_too_soon_timer->Stop();
        EXPECT_EQ(boxes.shown.size(), c.rule_fires ? 1u : 0u);
        EXPECT_EQ(auto_mode, !c.rule_fires);
        EXPECT_EQ(operation_state, c.rule_fires ? 0 : 1);
        hid_close_for_test();
    }
}

// The safety box runs the event loop; what happened meanwhile decides what
// the arrival may still do afterwards.
struct MeanwhileCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and work on the globals
    // alone.
    void (*meanwhile)();
    bool board_open;
    int state;
    std::vector<int> pictures;
};

void PrintTo(const MeanwhileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the parameter through WithParamInterface, since Controller already derives from
// testing::Test and TestWithParam would bring in a second copy of it.
class SafetyBoxMeanwhile : public Controller, public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(SafetyBoxMeanwhile, EventsWhileTheBoxWaitsAreNotUndone)
{
    const MeanwhileCase& c = GetParam();
    put_data(0, 16);
    auto_mode = true;
    reboot_too_soon_timer->Start(1000, wxTIMER_ONE_SHOT);
    board.usage = BRAVO;
    board.attached = true;
    bool ran = false;
    boxes.while_shown = [&c, &ran] {
        // Lets the event happen once, even if it leads to another box.
        if (ran) return;
        ran = true;
        // As if the box had stayed up longer than the timer runs, so the events that follow are
        // judged without it.
        reboot_too_soon_timer->Stop();
        c.meanwhile();
    };
    check_presence();
    // The callback refers to locals of this body, while boxes lives on in the fixture until after
    // TearDown.
    boxes.while_shown = nullptr;
    EXPECT_TRUE(ran);
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.shown.front().caption, "Auto Mode Disabled");
    EXPECT_EQ(connected_device != nullptr, c.board_open);
    EXPECT_EQ(operation_state, c.state);
    EXPECT_EQ(window.pictures, c.pictures);
}

// The picture lists are exact. With no event the arrival ends with picture 10. If the board left
// meanwhile, 9 must stay the last and only one, with no 10 for a board that is gone. If
// programming started meanwhile, state 1 must survive and no arrival picture may be drawn over it.
INSTANTIATE_TEST_SUITE_P(Cases, SafetyBoxMeanwhile,
                         ::testing::Values(MeanwhileCase{"NothingHappens", [] {}, true, 0, {10}},
                                           MeanwhileCase{"BoardLeavesAndThePollSeesIt",
                                                         [] {
                                                             board.attached = false;
                                                             check_presence();
                                                         },
                                                         false,
                                                         0,
                                                         {9}},
                                           MeanwhileCase{"RemoteAutoOnStartsProgramming",
                                                         [] {
                                                             auto_mode = true;
                                                             start_operation(OPERATION_PROGRAM);
                                                         },
                                                         true,
                                                         1,
                                                         {}}),
                         NamedBy<&MeanwhileCase::name>());

TEST_F(Presence, PollDoesNothingWhileAnOperationRuns)
{
    board.attached = true;
    operation_state = 2;
    // Differs from the time of the last load, and a board is attached too, so a poll that ignored
    // the running operation would show up in both counters.
    window.mtime = 99;
    on_poll_timer();
    check_presence();
    EXPECT_EQ(window.mtime_queries, 0);
    EXPECT_EQ(board.open_attempts, 0);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(Presence, FileSavedDuringAnOperationIsReloadedAtTheFirstPollAfterIt)
{
    attach(BRAVO);
    put_data(0, 16);
    start_operation(OPERATION_PROGRAM);
    // The start reloads the file itself, so later loads are measured from here and not from zero.
    int loads_at_start = window.loads;
    window.mtime = 7;  // saved again while blocks are written
    on_poll_timer();
    EXPECT_EQ(window.loads, loads_at_start);
    run_steps();
    ASSERT_EQ(operation_state, 0);
    on_poll_timer();
    // The time noted at the start's load is still 1 and the poll now finds 7. The change was thus
    // not lost while the poll stood still during the operation.
    EXPECT_EQ(window.loads, loads_at_start + 1);
    EXPECT_TRUE(logged("file changed"));
}

// A board that arrives in automatic mode while the file is still being
// written gets neither a box nor the half-written file: the poll looks at the
// file again each time and programs the board once the file has settled.
class Settling : public Presence {
protected:
    // A Bravo arrives in automatic mode while the file is being written.
    void arrive_while_writing()
    {
        put_data(0, 16);
        auto_mode = true;
        // Unreadable and settling together mean a file that may yet become whole. The arrival
        // itself reloads the file, and that is how the controller learns of both.
        window.readable = 0;
        window.settling = true;
        board.usage = BRAVO;
        board.attached = true;
        on_poll_timer();
    }
};

TEST_F(Settling, ABoardArrivingWhileTheFileIsWrittenIsProgrammedOnceItHasSettled)
{
    arrive_while_writing();
    ASSERT_NE(connected_device, nullptr);
    EXPECT_EQ(operation_state, 0);
    // The message is streamed just when the expectation fails, and then shown has at least one
    // entry to index.
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].message;
    EXPECT_TRUE(logged("file is still being written, the board waits for it"));

    // window.mtime does not change in this test, so the reloads at each poll come from the
    // settling flag and not from a differing time.
    const int loads = window.loads;
    on_poll_timer();  // still being written; looked at again, same time or not
    EXPECT_EQ(window.loads, loads + 1);
    EXPECT_EQ(operation_state, 0);

    // The next load finds a whole file. The board is already connected and no new arrival will
    // start it, so the poll has to remember that it is waiting.
    window.readable = 1;
    window.settling = false;
    on_poll_timer();
    EXPECT_EQ(operation_state, 1);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(logged("file complete, programming the waiting board"));
}

TEST_F(Settling, AWaitingBoardThatLeavesOrAutomaticModeTurnedOffIsNotProgrammedLater)
{
    for (bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "the board leaves" : "automatic mode is switched off");
        // The round in which automatic mode was switched off ends with its board open. An arrival
        // needs connected_device to be null, as an open board is merely asked whether it is still
        // there.
        if (connected_device != nullptr) hid_close_for_test();
        reset_stand_ins();
        arrive_while_writing();
        ASSERT_EQ(operation_state, 0);
        if (leaves) {
            board.attached = false;
            board.generation++;
            on_poll_timer();
            ASSERT_EQ(connected_device, nullptr);
        } else {
            auto_mode = false;
        }
        window.readable = 1;
        window.settling = false;
        // The first poll loads the settled file and the second gives a forgotten waiting mark
        // another chance to start something; neither may.
        on_poll_timer();
        on_poll_timer();
        EXPECT_EQ(operation_state, 0);
        EXPECT_TRUE(boxes.shown.empty());
    }
}

// A file that is unreadable for good still gets its box.
TEST_F(Presence, ABoardArrivingToAnUnreadableFileGetsTheBox)
{
    auto_mode = true;
    // Settling stays false here. That flag alone separates this box from the quiet waiting in the
    // tests above.
    window.readable = 0;
    board.usage = BRAVO;
    board.attached = true;
    on_poll_timer();
    EXPECT_EQ(operation_state, 0);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "File Error");
}

TEST_F(Presence, ChangedFileIsReloadedOnlyWhenItsTimeDiffers)
{
    struct Case {
        const char* file_name;
        int64_t mtime_now;
        int queries, loads;
    };
    // file_mtime is 1 from the last load.
    const Case cases[] = {
        {"blink.hex", 1, 1, 0},
        {"blink.hex", 2, 1, 1},
        {"blink.hex", 0, 1, 1},  // the file vanished
        {"", 5, 0, 0},           // no file, no question
    };
    for (const Case& c : cases) {
        reset_stand_ins();
        log_lines.clear();
        // A load in the preceding case overwrote this with its own time, and the comparison needs
        // the known starting value.
        file_mtime = 1;
        current_file_name = c.file_name;
        window.mtime = c.mtime_now;
        on_poll_timer();
        EXPECT_EQ(window.mtime_queries, c.queries) << c.file_name << " " << c.mtime_now;
        EXPECT_EQ(window.loads, c.loads) << c.file_name << " " << c.mtime_now;
        EXPECT_EQ(logged("file changed"), c.loads == 1);
        EXPECT_EQ(board.open_attempts, 1) << "boards are looked for either way";
    }
}

}  // namespace
