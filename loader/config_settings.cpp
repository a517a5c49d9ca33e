#include "loader/config_settings.h"

#include <cstdlib>

#include <wx/confbase.h>
#include <wx/filename.h>
#include <wx/utils.h>
#ifdef __WXMSW__
#include <wx/msw/regconf.h>
#else
#include <wx/fileconf.h>
#endif

#include "loader/settings_text.h"
#include "platform/runtime_folder.h"

std::string config_settings_folder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;  // the XDG rules ignore a relative value
    } else {
        base = wxGetHomeDir().utf8_string() + "/.config";
    }
    return base + "/zintra";
}

std::string config_settings_file_path()
{
    return config_settings_folder() + "/zintra.conf";
}

std::string instance_lock_folder()
{
#ifdef __WXMSW__
    return "";  // the toolkit's lock is a named mutex, in no folder
#else
    // Never the temporary folder: TMPDIR differs between a desktop session,
    // a terminal and a build tool, and each value would let one more Loader run.
    std::string folder = plat_user_runtime_folder();
    if (folder.empty()) {
        folder = config_settings_folder();
        wxFileName::Mkdir(wxString::FromUTF8(folder), 0700, wxPATH_MKDIR_FULL);
    }
    return folder;
#endif
}

ConfigSettingsStore::ConfigSettingsStore()
{
#ifdef __WXMSW__
    config_ = new wxRegConfig("zintra", "Oskor", "", "", wxCONFIG_USE_GLOBAL_FILE);
#else
    const wxString path = wxString::FromUTF8(config_settings_file_path());
    // The file is written on the first flush; its folder must exist by then.
    wxFileName::Mkdir(wxFileName(path).GetPath(), 0700, wxPATH_MKDIR_FULL);
    config_ = new wxFileConfig("zintra", "Oskor", path, "", wxCONFIG_USE_LOCAL_FILE);
#endif
    // Values are stored as given: a directory containing "$" stays as it is.
    config_->SetExpandEnvVars(false);
}

ConfigSettingsStore::~ConfigSettingsStore()
{
    delete config_;
}

long ConfigSettingsStore::read_int(const std::string& key, long default_value)
{
    long value = default_value;
    if (!config_->Read(wxString::FromUTF8(key), &value, default_value)) return default_value;
    return value;
}

std::string ConfigSettingsStore::read_string(const std::string& key, const std::string& default_value)
{
    wxString value;
    if (!config_->Read(wxString::FromUTF8(key), &value)) return default_value;
    return settings_bytes_from_text(value.utf8_string());
}

void ConfigSettingsStore::write_int(const std::string& key, long value)
{
    config_->Write(wxString::FromUTF8(key), value);
}

void ConfigSettingsStore::write_string(const std::string& key, const std::string& value)
{
    // Names that are not UTF-8 would become empty text on the way in.
    config_->Write(wxString::FromUTF8(key), wxString::FromUTF8(settings_text_from_bytes(value)));
}

void ConfigSettingsStore::flush()
{
    config_->Flush(false);
}
