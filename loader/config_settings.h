// The settings store over the toolkit's configuration object: the registry
// (under the vendor and application keys) on Windows, a per-user file on
// Linux ($XDG_CONFIG_HOME/zintra/zintra.conf, else ~/.config/zintra/zintra.conf).
#pragma once

#include <string>

#include "platform/settings_store.h"

class wxConfigBase;

class ConfigSettingsStore : public SettingsStore {
public:
    ConfigSettingsStore();
    ~ConfigSettingsStore() override;
    long read_int(const std::string& key, long default_value) override;
    std::string read_string(const std::string& key, const std::string& default_value) override;
    void write_int(const std::string& key, long value) override;
    void write_string(const std::string& key, const std::string& value) override;
    void flush() override;

private:
    wxConfigBase* config_;
};

// Where the Linux store keeps its file.
std::string config_settings_file_path();
