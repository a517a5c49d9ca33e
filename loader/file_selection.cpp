// Choosing the current file: the Open command's dialog and dropped files.
#include "loader/file_selection.h"

#include <string>

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/statbmp.h>

#include "loader/current_file.h"
#include "loader/display_text.h"
#include "loader/loader_state.h"
#include "loader/main_frame.h"
#include "platform/settings_store.h"
#include "platform/verbose_log.h"

namespace {

// A file name as the system's file functions take it.
std::string path_bytes(const wxString& text)
{
    return plat_toolkit_path_bytes(text);
}

// Directory with volume and trailing separator, and the bare name, so that
// their concatenation is the path again.
void make_current(const wxString& path)
{
    wxFileName name(path);
    current_directory = path_bytes(name.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR));
    current_file_name = path_bytes(name.GetFullName());
}

void remember_current()
{
    settings_write_string("dir", current_directory);
    settings_write_string("file", current_file_name);
}

}  // namespace

void MyFrame::open_file_command(wxCommandEvent&)
{
    verbose_log("Open File event");
    wxFileDialog dialog(this, "Open HEX File", display_text(current_directory), display_text(current_file_name),
                        "Intel HEX (*.hex)|*.hex", wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize,
                        "filedlg");
    if (dialog.ShowModal() != wxID_OK) return;
    make_current(dialog.GetPath());
    remember_current();
    load_current_file();
    settings_flush();
}

bool MyFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths)
{
    // The image under a running operation must not change; the Open command
    // is disabled then, and a drop is refused the same way.
    if (operation_state != 0) {
        verbose_log("drag and drop refused, operation in progress");
        return false;
    }
    const std::string kept_directory = current_directory;
    const std::string kept_file_name = current_file_name;
    verbose_log("drag and drop event, %d files", static_cast<int>(paths.size()));
    for (const wxString& path : paths) {
        verbose_log("  file: %s", path_bytes(path).c_str());
        make_current(path);
        load_current_file();
        if (file_readable) {
            remember_current();
            settings_flush();
            return true;
        }
    }
    current_directory = kept_directory;
    current_file_name = kept_file_name;
    load_current_file();
    return false;
}

void install_drop_targets(MyFrame* frame)
{
    frame->SetDropTarget(new MyFileDropTarget(frame));
    picture_control->SetDropTarget(new MyFileDropTarget(frame));
}

void remove_drop_targets(MyFrame* frame)
{
    if (picture_control != nullptr) picture_control->SetDropTarget(nullptr);
    frame->SetDropTarget(nullptr);
}
