// Toolkit configuration seam on Linux: a per-user file.
#include "platform/toolkit_config.h"

#include "platform/runtime_folder.h"

#include <wx/fileconf.h>
#include <wx/filename.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

namespace {

// A flush writes a temporary file beside the settings (the file's name
// without its extension and six random letters or digits, made by mkstemp)
// and renames it over them; a process killed in between leaves it behind.
// One that is older than any flush takes is such a leftover; a younger one
// may be another Loader's flush in progress.
constexpr time_t STALE_TEMPORARY_S = 60;

bool temporary_name(const std::string& name, const std::string& stem)
{
    if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) return false;
    for (size_t i = stem.size(); i < name.size(); i++)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void remove_stale_temporaries(const std::string& folder, const std::string& stem)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const time_t now = std::time(nullptr);
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!temporary_name(name, stem)) continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
        if (now - st.st_mtime < STALE_TEMPORARY_S) continue;
        unlink(path.c_str());
    }
    closedir(dir);
}

}  // namespace

wxConfigBase* plat_open_toolkit_config(const std::string& file_path)
{
    const wxString path = wxString::FromUTF8(file_path);
    // The file is written on the first flush; its folder must exist by then.
    wxFileName::Mkdir(wxFileName(path).GetPath(), 0700, wxPATH_MKDIR_FULL);
    const wxFileName name(path);
    remove_stale_temporaries(name.GetPath().utf8_string(), name.GetName().utf8_string());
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
