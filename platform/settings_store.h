// The settings store: the per-user values that survive a restart of the
// Loader ("pos_x", "pos_y", "dir", "file", "code_size").
//
// One process-wide store is reached through `settings_store`; the program
// installs it before the first setting is read.  The Loader backs it with the
// toolkit's configuration object, tests with `MemorySettingsStore`.
//
// Contract of every store:
// - read_int / read_string return the default when the key is absent or holds
//   a value of the other type;
// - write_int / write_string change the value seen by later reads at once;
// - flush makes every earlier write durable.  Writers call it themselves
//   right after writing; the store never flushes on its own.
#pragma once

#include <map>
#include <string>

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual long read_int(const std::string& key, long default_value) = 0;
    virtual std::string read_string(const std::string& key, const std::string& default_value) = 0;
    virtual void write_int(const std::string& key, long value) = 0;
    virtual void write_string(const std::string& key, const std::string& value) = 0;
    virtual void flush() = 0;
};

// The process-wide store; nullptr until the program installs one.  With no
// store installed reads give the defaults and writes are dropped.
extern SettingsStore* settings_store;

long settings_read_int(const std::string& key, long default_value);
std::string settings_read_string(const std::string& key, const std::string& default_value);
void settings_write_int(const std::string& key, long value);
void settings_write_string(const std::string& key, const std::string& value);
void settings_flush();

// In-memory store.  Counts writes and flushes so that callers can check that
// a value is written only when it changes and is always flushed afterwards.
class MemorySettingsStore : public SettingsStore {
public:
    long read_int(const std::string& key, long default_value) override;
    std::string read_string(const std::string& key, const std::string& default_value) override;
    void write_int(const std::string& key, long value) override;
    void write_string(const std::string& key, const std::string& value) override;
    void flush() override;

    bool has(const std::string& key) const;
    int writes = 0;            // write_int and write_string calls so far
    int flushes = 0;           // flush calls so far
    int writes_unflushed = 0;  // writes since the last flush

private:
    std::map<std::string, long> ints_;
    std::map<std::string, std::string> strings_;
};
