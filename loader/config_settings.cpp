#include "loader/config_settings.h"

#include <cstdlib>

#include <wx/confbase.h>
#include <wx/utils.h>

#include "loader/settings_text.h"
#include "platform/toolkit_config.h"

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
    return plat_instance_lock_folder(config_settings_folder());
}

// The file is used only where the system has no registry.
ConfigSettingsStore::ConfigSettingsStore() : config_(plat_open_toolkit_config(config_settings_file_path())) {}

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

// A value the store already holds is not written again, and a flush with
// nothing changed leaves the file alone: the IDE names the same file after
// every build, and rewriting the settings file each time (a new file, the
// old one's blocks freed) cost more than the rest of the command.
void ConfigSettingsStore::write_int(const std::string& key, long value)
{
    const wxString name = wxString::FromUTF8(key);
    long held = 0;
    if (config_->GetEntryType(name) == wxConfigBase::Type_Integer && config_->Read(name, &held) && held == value)
        return;
    config_->Write(name, value);
    changed_ = true;
}

void ConfigSettingsStore::write_string(const std::string& key, const std::string& value)
{
    const wxString name = wxString::FromUTF8(key);
    // Names that are not UTF-8 would become empty text on the way in.
    const wxString text = wxString::FromUTF8(settings_text_from_bytes(value));
    wxString held;
    if (config_->Read(name, &held) && held == text) return;
    config_->Write(name, text);
    changed_ = true;
}

void ConfigSettingsStore::flush()
{
    if (!changed_) return;
    config_->Flush(false);
    changed_ = false;
}
