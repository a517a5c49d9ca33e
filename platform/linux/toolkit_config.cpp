// Toolkit configuration seam on Linux: a per-user file.
#include "platform/toolkit_config.h"

#include "platform/runtime_folder.h"

#include <wx/fileconf.h>
#include <wx/filename.h>

wxConfigBase* plat_open_toolkit_config(const std::string& file_path)
{
    const wxString path = wxString::FromUTF8(file_path);
    // The file is written on the first flush; its folder must exist by then.
    wxFileName::Mkdir(wxFileName(path).GetPath(), 0700, wxPATH_MKDIR_FULL);
    wxConfigBase* config = new wxFileConfig("zintra", "Oskor", path, "", wxCONFIG_USE_LOCAL_FILE);
    config->SetExpandEnvVars(false);
    return config;
}

std::string plat_instance_lock_folder(const std::string& fallback_folder)
{
    // Never the temporary folder: TMPDIR differs between a desktop session,
    // a terminal and a build tool, and each value would let one more Loader run.
    std::string folder = plat_user_runtime_folder();
    if (folder.empty()) {
        folder = fallback_folder;
        wxFileName::Mkdir(wxString::FromUTF8(folder), 0700, wxPATH_MKDIR_FULL);
    }
    return folder;
}
