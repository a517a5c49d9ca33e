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

std::string config_settings_file_path()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;  // the XDG rules ignore a relative value
    } else {
        base = wxGetHomeDir().utf8_string() + "/.config";
    }
    return base + "/zintra/zintra.conf";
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
    return value.utf8_string();
}

void ConfigSettingsStore::write_int(const std::string& key, long value)
{
    config_->Write(wxString::FromUTF8(key), value);
}

void ConfigSettingsStore::write_string(const std::string& key, const std::string& value)
{
    config_->Write(wxString::FromUTF8(key), wxString::FromUTF8(value));
}

void ConfigSettingsStore::flush()
{
    config_->Flush(false);
}
