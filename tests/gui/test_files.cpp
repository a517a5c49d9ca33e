// The status line of a file load, the Open dialog and dropped files.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include <wx/app.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/statbmp.h>
#include <wx/testing.h>
#include <wx/utils.h>

#include "firmware/board_models.h"
#include "firmware/firmware_image.h"
#include "gui_fixture.h"
#include "loader/current_file.h"
#include "loader/file_selection.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/settings_store.h"

namespace {

void make_current(const std::string& directory, const std::string& name)
{
    current_directory = directory;
    current_file_name = name;
}

bool drop(const std::vector<std::string>& paths)
{
    wxArrayString list;
    for (const std::string& p : paths) list.Add(wxString::FromUTF8(p));
    wxDropTarget* target = main_frame->GetDropTarget();
    EXPECT_NE(dynamic_cast<MyFileDropTarget*>(target), nullptr);
    return static_cast<wxFileDropTarget*>(target)->OnDropFiles(10, 10, list);
}

// Bad checksum on the seventh line of a file of eight data lines.
std::string hex_with_bad_line_7()
{
    std::string text = hex_text(0, 8 * 16);
    size_t line_start = 0;
    for (int i = 0; i < 6; ++i) line_start = text.find('\n', line_start) + 1;
    size_t end = text.find('\n', line_start);
    text[end - 1] = text[end - 1] == '0' ? '1' : '0';
    return text;
}

// Picks a file in the Open dialog.  The GTK file chooser selects a file only
// once it has read the folder, so the answer waits (boundedly) for that.
class ChooseFile : public wxExpectModalBase<wxFileDialog> {
public:
    ChooseFile(const std::string& path, int answer) : path_(wxString::FromUTF8(path)), answer_(answer) {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetMessage(), "Open HEX File");
        EXPECT_EQ(dialog->GetWildcard(), "Intel HEX (*.hex)|*.hex");
        EXPECT_TRUE(dialog->HasFlag(wxFD_OPEN));
        EXPECT_TRUE(dialog->HasFlag(wxFD_FILE_MUST_EXIST));
        EXPECT_FALSE(dialog->HasFlag(wxFD_MULTIPLE));
        dialog->SetPath(path_);
        // Bounded generously: on a loaded machine the dialog reads the
        // folder slowly.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answer_ == wxID_OK && dialog->GetPath() != path_ && std::chrono::steady_clock::now() < deadline) {
            wxTheApp->Yield(true);
            wxMilliSleep(10);
        }
        return answer_;
    }

private:
    wxString path_;
    int answer_;
};

}  // namespace

TEST_F(LoaderWindowTest, NoFileChosen)
{
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(status_text(), "No file specified");
    EXPECT_EQ(file_readable, 0);
    EXPECT_EQ(file_mtime, 0);
}

TEST_F(LoaderWindowTest, StatusLineOfAFileLoad)
{
    ASSERT_TRUE(start_loader());
    write_file(path("half.hex"), hex_text(0, 16128));
    write_file(path("bad.hex"), hex_with_bad_line_7());
    write_file(path("alpha.hex"), hex_text(0, 15872));
    // An Alpha's image and one byte more, at exactly its code size.
    const std::string alpha_image = hex_text(0, 15872);
    write_file(path("onemore.hex"), alpha_image.substr(0, alpha_image.rfind(":00000001FF\n")) + hex_text(0x3E00, 1));
    const std::string whole = hex_text(0, 16128);
    write_file(path("noend.hex"), whole.substr(0, whole.rfind(":00000001FF\n")));
    write_file(path("writing.hex"), whole.substr(0, whole.rfind(":00000001FF\n")));
    // Settled: last written a while ago.
    std::filesystem::last_write_time(path("noend.hex"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
    std::filesystem::create_directory(path("folder.hex"));
    struct Case {
        const char* name;
        const char* file;
        uint16_t board;  // 0: none, the Zintra Bravo remembered
        const char* status;
        int readable;
        const char* line;           // a line that must be logged, or ""
        const char* never;          // a line start that must not be logged, or ""
        bool just_written = false;  // modified right before the load
    };
    const Case cases[] = {
        {"half of a Bravo", "half.hex", 0, "half.hex, 50% used", 1, "File \"half.hex\". 16128 bytes, 50% used",
         "ihex: no end-of-file record"},
        {"no end record: accepted, and said in the log only", "noend.hex", 0, "noend.hex, 50% used", 1,
         "ihex: no end-of-file record, the file may be incomplete\n", ""},
        {"no end record and just written: not yet", "writing.hex", 0, "writing.hex (unreadable)", 0,
         "file is still being written, looking again soon", "File \"", true},
        {"too large for an Alpha", "half.hex", 0x19, "half.hex (too large!)", 1,
         "File contains data beyond chip size, yikes!", ""},
        {"exactly an Alpha", "alpha.hex", 0x19, "alpha.hex, 100% used", 1, "File \"alpha.hex\". 15872 bytes, 100% used",
         "File contains"},
        {"an Alpha and the byte at its code size", "onemore.hex", 0x19, "onemore.hex (too large!)", 1,
         "File contains data beyond chip size, yikes!", ""},
        {"fits a Lima", "half.hex", 0x1E, "half.hex, 6% used", 1, "File \"half.hex\". 16128 bytes, 6% used", ""},
        {"bad checksum", "bad.hex", 0, "bad.hex (unreadable)", 0, "ihex: parse error line 7\n", ""},
        {"a directory", "folder.hex", 0, "folder.hex (unreadable)", 0, "", "ihex:"},
        {"missing", "gone.hex", 0, "gone.hex (unreadable)", 0, "", "File \""},
        {"a name not in UTF-8 is still shown", "caf\xe9.hex", 0, "caf\xc3\xa9.hex (unreadable)", 0, "", "File \""},
    };
    for (const Case& c : cases) {
        attach_board(c.board);
        if (c.board == 0) {
            forget_remembered_code_size();
            settings_write_int("code_size", 32256);
        }
        make_current(folder(), c.file);
        if (c.just_written)
            std::filesystem::last_write_time(path(c.file), std::filesystem::file_time_type::clock::now());
        clear_log();
        load_current_file();
        EXPECT_EQ(status_text(), c.status) << c.name;
        EXPECT_EQ(file_readable, c.readable) << c.name;
        if (c.line[0] != '\0') {
            EXPECT_TRUE(logged(c.line)) << c.name;
        }
        for (const std::string& l : log_lines) {
            if (c.never[0] != '\0') {
                EXPECT_NE(l.rfind(c.never, 0), 0u) << c.name << ": " << l;
            }
        }
    }
}

// The start of a program operation takes the reading that a board's arrival
// has just made, as long as the file is still the one read: the same file at
// the path, with the same size and modification time.  Anything else is read
// again.  To tell a reading from none, the contents change behind an
// unchanged stamp where the case says so.
TEST_F(LoaderWindowTest, AHeldReadingIsUsedOnlyWhileTheFileIsAsItWasRead)
{
    ASSERT_TRUE(start_loader());
    using file_time = std::filesystem::file_time_type;
    // 64 bytes at the end of an Alpha's flash and beyond it: within a Bravo.
    constexpr uint32_t AT = 15872 - 32;
    auto rewrite = [](const std::string& p, uint32_t count, file_time when) {
        write_file(p, hex_text(AT, count, 0x22));
        std::filesystem::last_write_time(p, when);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path, file_time was)> change;
        uint8_t byte;        // the image's first byte of the file afterwards
        uint16_t board;      // attached before the second load (0: none, as before)
        const char* status;  // the status line afterwards
        const char* logged;  // a line the second load logs, or ""
    };
    const Case cases[] = {
        {"unchanged", nullptr, 0x11, 0, "a.hex, 0% used", "File \"a.hex\". 64 bytes, 0% used"},
        {"other bytes behind the same stamp: the stamp is what counts",
         [&](const std::string& p, file_time was) { rewrite(p, 64, was); }, 0x11, 0, "a.hex, 0% used", ""},
        {"modified later", [&](const std::string& p, file_time was) { rewrite(p, 64, was + std::chrono::seconds(5)); },
         0x22, 0, "a.hex, 0% used", ""},
        {"the same time, another size", [&](const std::string& p, file_time was) { rewrite(p, 80, was); }, 0x22, 0,
         "a.hex, 0% used", "File \"a.hex\". 80 bytes, 0% used"},
        {"another file renamed over it, with the same size and time",
         [&](const std::string& p, file_time was) {
             rewrite(p + ".new", 64, was);
             std::filesystem::rename(p + ".new", p);
         },
         0x22, 0, "a.hex, 0% used", ""},
        {"gone", [](const std::string& p, file_time) { std::filesystem::remove(p); }, 0x11, 0, "a.hex (unreadable)",
         ""},
        {"unchanged, for a board too small for it now", nullptr, 0x11, 0x19, "a.hex (too large!)",
         "File contains data beyond chip size, yikes!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attach_board(0);
        forget_remembered_code_size();
        settings_write_int("code_size", 32256);
        write_file(path("a.hex"), hex_text(AT, 64, 0x11));
        std::filesystem::last_write_time(path("a.hex"), file_time::clock::now() - std::chrono::seconds(10));
        make_current(folder(), "a.hex");
        load_current_file();
        ASSERT_EQ(file_readable, 1);
        if (c.change) c.change(path("a.hex"), std::filesystem::last_write_time(path("a.hex")));
        if (c.board != 0) attach_board(c.board);
        clear_log();
        load_current_file_unless_held();
        EXPECT_EQ(firmware_image.data[AT], c.byte);
        EXPECT_EQ(status_text(), c.status);
        if (c.logged[0] != '\0') {
            EXPECT_TRUE(logged(c.logged));
        }
        EXPECT_EQ(file_mtime, file_modification_time(folder(), "a.hex"));
    }

    // A reading of a file still being written holds nothing: it is read again.
    attach_board(0);
    const std::string whole = hex_text(AT, 64, 0x33);
    write_file(path("a.hex"), whole.substr(0, whole.rfind(":00000001FF\n")));
    load_current_file();
    ASSERT_TRUE(file_settling);
    clear_log();
    load_current_file_unless_held();
    EXPECT_TRUE(logged("file is still being written, looking again soon"));
    EXPECT_EQ(file_readable, 0);

    // Nor does a reading of another file.
    write_file(path("b.hex"), hex_text(AT, 64, 0x44));
    make_current(folder(), "b.hex");
    load_current_file();
    write_file(path("c.hex"), hex_text(AT, 64, 0x55));
    make_current(folder(), "c.hex");
    load_current_file_unless_held();
    EXPECT_EQ(firmware_image.data[AT], 0x55);
}

TEST_F(LoaderWindowTest, ModificationTimeIsRecordedAndAChangeIsSeen)
{
    ASSERT_TRUE(start_loader());
    write_file(path("a.hex"), hex_text(0, 64));
    make_current(folder(), "a.hex");
    load_current_file();
    ASSERT_NE(file_mtime, 0);
    EXPECT_EQ(file_modification_time(folder(), "a.hex"), file_mtime);
    auto later = std::filesystem::last_write_time(path("a.hex")) + std::chrono::seconds(5);
    std::filesystem::last_write_time(path("a.hex"), later);
    EXPECT_NE(file_modification_time(folder(), "a.hex"), file_mtime);  // not reloaded: still the old time
    EXPECT_EQ(file_modification_time("", "a.hex"), 0);
    EXPECT_EQ(file_modification_time(folder(), ""), 0);
    EXPECT_EQ(file_modification_time(folder(), "missing.hex"), 0);
    std::filesystem::remove(path("a.hex"));
    load_current_file();
    EXPECT_EQ(file_mtime, 0);
    EXPECT_EQ(file_readable, 0);  // an earlier good read is not kept
}

TEST_F(LoaderWindowTest, StoredFileIsLoadedAtStartUp)
{
    write_file(path("start.hex"), hex_text(0, 32));
    store_settings({{"dir", folder()}, {"file", "start.hex"}});
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(current_directory, folder());
    EXPECT_EQ(current_file_name, "start.hex");
    EXPECT_EQ(file_readable, 1);
    EXPECT_NE(file_mtime, 0);
    EXPECT_EQ(status_text().rfind("start.hex, ", 0), 0u) << status_text();
}

TEST_F(LoaderWindowTest, OpenDialogMakesTheChosenFileCurrentAndRemembersIt)
{
    ASSERT_TRUE(start_loader());
    write_file(path("chosen.hex"), hex_text(0, 100));
    wxCommandEvent event(wxEVT_MENU, ID_OPEN);
    wxTEST_DIALOG(main_frame->ProcessWindowEvent(event), ChooseFile(path("chosen.hex"), wxID_OK));
    EXPECT_TRUE(logged("Open File event"));
    EXPECT_EQ(current_directory, folder());
    EXPECT_EQ(current_file_name, "chosen.hex");
    EXPECT_EQ(current_file_path(), path("chosen.hex"));
    EXPECT_EQ(file_readable, 1);
    EXPECT_EQ(stored_string("dir"), folder());
    EXPECT_EQ(stored_string("file"), "chosen.hex");
}

TEST_F(LoaderWindowTest, CancelledOpenDialogChangesNothing)
{
    ASSERT_TRUE(start_loader());
    wxCommandEvent event(wxEVT_MENU, ID_OPEN);
    wxTEST_DIALOG(main_frame->ProcessWindowEvent(event), ChooseFile(path("x.hex"), wxID_CANCEL));
    EXPECT_EQ(current_file_name, "");
    EXPECT_EQ(stored_string("file"), "<absent>");
}

TEST_F(LoaderWindowTest, BothWindowsAcceptDrops)
{
    ASSERT_TRUE(start_loader());
    EXPECT_NE(dynamic_cast<MyFileDropTarget*>(main_frame->GetDropTarget()), nullptr);
    EXPECT_NE(dynamic_cast<MyFileDropTarget*>(picture_control->GetDropTarget()), nullptr);
}

TEST_F(LoaderWindowTest, DropOfThreeFilesTakesTheFirstReadableOne)
{
    ASSERT_TRUE(start_loader());
    write_file(path("notes.txt"), "this is not Intel HEX\n");
    write_file(path("sketch.ino.hex"), hex_text(0, 512));
    write_file(path("other.hex"), hex_text(0, 64));
    clear_log();
    EXPECT_TRUE(drop({path("notes.txt"), path("sketch.ino.hex"), path("other.hex")}));
    EXPECT_TRUE(logged("drag and drop event, 3 files"));
    EXPECT_TRUE(logged("  file: " + path("notes.txt")));
    EXPECT_TRUE(logged("  file: " + path("sketch.ino.hex")));
    EXPECT_FALSE(logged("  file: " + path("other.hex")));
    EXPECT_FALSE(logged("File \"other.hex\". 64 bytes, 0% used"));
    EXPECT_EQ(current_file_name, "sketch.ino.hex");
    EXPECT_EQ(current_directory, folder());
    EXPECT_EQ(file_readable, 1);
    EXPECT_EQ(stored_string("dir"), folder());
    EXPECT_EQ(stored_string("file"), "sketch.ino.hex");
}

TEST_F(LoaderWindowTest, DropOfOnlyUnreadableFilesKeepsTheEarlierFile)
{
    write_file(path("good.hex"), hex_text(0, 320));
    store_settings({{"dir", folder()}, {"file", "good.hex"}});
    ASSERT_TRUE(start_loader());
    const std::string status_before = status_text();
    write_file(path("a.txt"), "nonsense\n");
    EXPECT_FALSE(drop({path("a.txt"), path("missing.hex")}));
    EXPECT_EQ(current_file_name, "good.hex");
    EXPECT_EQ(current_directory, folder());
    EXPECT_EQ(file_readable, 1);
    EXPECT_EQ(status_text(), status_before);
    EXPECT_EQ(stored_string("file"), "good.hex");

    EXPECT_FALSE(drop({}));  // an empty list is refused the same way
    EXPECT_EQ(current_file_name, "good.hex");
}

TEST_F(LoaderWindowTest, DropDuringAnOperationIsRefusedAndTheImageStays)
{
    write_file(path("running.hex"), hex_text(0, 64, 0x11));
    store_settings({{"dir", folder()}, {"file", "running.hex"}});
    ASSERT_TRUE(start_loader());
    write_file(path("new.hex"), hex_text(0, 64, 0x22));
    operation_state = 1;
    clear_log();
    EXPECT_FALSE(drop({path("new.hex")}));
    EXPECT_EQ(current_file_name, "running.hex");
    EXPECT_EQ(firmware_image.data[0], 0x11);
    EXPECT_FALSE(logged("drag and drop event, 1 files"));
    EXPECT_EQ(stored_string("file"), "running.hex");
}

TEST_F(LoaderWindowTest, FileNamedDuringAnOperationWaitsForItsEnd)
{
    write_file(path("running.hex"), hex_text(0, 64, 0x11));
    store_settings({{"dir", folder()}, {"file", "running.hex"}});
    ASSERT_TRUE(start_loader());
    write_file(path("next.hex"), hex_text(0, 4096, 0x22));
    operation_state = 1;
    make_current(folder(), "next.hex");  // as a remote "file:" command does
    load_current_file();
    EXPECT_EQ(file_readable, 1);
    EXPECT_EQ(status_text().rfind("next.hex, ", 0), 0u) << status_text();
    EXPECT_NE(file_mtime, 0);
    EXPECT_EQ(firmware_image.data[0], 0x11);  // the image being written is untouched
    EXPECT_EQ(firmware_image.present[100], 0);

    end_operation(PICTURE_COMPLETE, 1500);
    EXPECT_EQ(firmware_image.data[0], 0x22);
    EXPECT_EQ(firmware_image.present[4095], 1);
    EXPECT_EQ(firmware_image.present[4096], 0);
}

TEST_F(LoaderWindowTest, TooLargeIsJudgedOnTheFileReadDuringAnOperation)
{
    ASSERT_TRUE(start_loader());
    attach_board(0x19);  // 15872 bytes
    write_file(path("big.hex"), hex_text(0x3E00, 16));
    operation_state = 2;
    make_current(folder(), "big.hex");
    load_current_file();
    EXPECT_EQ(status_text(), "big.hex (too large!)");
    EXPECT_EQ(image_range_has_data(0x3E00, 0x3FFFF), 0);  // not yet in the image
}

// The toolkit makes the text of a dropped name with its file-name conversion,
// which keeps bytes that are not UTF-8 apart.  The file current after the
// drop is the one on disk, named by those bytes, and it is the current file
// again after a restart.
TEST_F(LoaderWindowTest, DroppedFileNamedOutsideUtf8IsRememberedExactly)
{
    const std::string directory = folder() + "sk\xe9tch/";
    const std::string name = "caf\xe9.hex";
    std::filesystem::create_directory(directory);
    write_file(directory + name, hex_text(0, 64));
    ASSERT_TRUE(start_loader());
    wxArrayString list;
    list.Add(wxString((directory + name).c_str(), *wxConvFileName));
    ASSERT_FALSE(list[0].empty());
    EXPECT_TRUE(static_cast<wxFileDropTarget*>(main_frame->GetDropTarget())->OnDropFiles(10, 10, list));
    EXPECT_TRUE(logged("  file: " + directory + name));
    EXPECT_EQ(current_directory, directory);
    EXPECT_EQ(current_file_name, name);
    EXPECT_EQ(file_readable, 1);

    close_loader();
    current_directory.clear();
    current_file_name.clear();
    ASSERT_TRUE(start_loader());
    EXPECT_EQ(current_directory, directory);
    EXPECT_EQ(current_file_name, name);
    EXPECT_EQ(file_readable, 1);
}
