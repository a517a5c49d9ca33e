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
    bool changed_ = false;  // written since the last flush
};

// Where the Linux store keeps its file, and the folder of that file.
std::string config_settings_file_path();
std::string config_settings_folder();

// The folder of the single-instance lock: one per user and machine, whatever
// the environment's temporary folder.  The user's runtime folder, else the
// settings folder (created when missing); empty on Windows, where the lock
// is not a file.
std::string instance_lock_folder();
