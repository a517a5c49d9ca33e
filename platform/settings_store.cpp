/*
 * Passes each settings call to the installed store, and keeps the in-memory store in two maps, one
 * per value type. A write removes the key from the other map, so a key has one type at a time and
 * a read searches just one map. Nothing is saved outside these maps; a flush only updates the
 * counters.
 */
#include "platform/settings_store.h"

SettingsStore* settings_store = nullptr;

long settings_read_int(const std::string& key, long default_value)
{
    return settings_store ? settings_store->read_int(key, default_value) : default_value;
}

std::string settings_read_string(const std::string& key, const std::string& default_value)
{
    return settings_store ? settings_store->read_string(key, default_value) : default_value;
}

void settings_write_int(const std::string& key, long value)
{
    if (settings_store) settings_store->write_int(key, value);
}

void settings_write_string(const std::string& key, const std::string& value)
{
    if (settings_store) settings_store->write_string(key, value);
}

void settings_flush()
{
    if (settings_store) settings_store->flush();
}

long MemorySettingsStore::read_int(const std::string& key, long default_value)
{
    // find, unlike operator[], adds no entry for an absent key, which has() would then report.
    auto it = ints_.find(key);
    return it == ints_.end() ? default_value : it->second;
}

std::string MemorySettingsStore::read_string(const std::string& key, const std::string& default_value)
{
    auto it = strings_.find(key);
    return it == strings_.end() ? default_value : it->second;
}

void MemorySettingsStore::write_int(const std::string& key, long value)
{
    // After write_string("dir", "a"), write_int("dir", 5) leaves only the 5, so read_string gives
    // its default.
    strings_.erase(key);
    ints_[key] = value;
    ++writes;
    ++writes_unflushed;
}

void MemorySettingsStore::write_string(const std::string& key, const std::string& value)
{
    ints_.erase(key);
    strings_[key] = value;
    ++writes;
    ++writes_unflushed;
}

void MemorySettingsStore::flush()
{
    ++flushes;
    writes_unflushed = 0;
}

bool MemorySettingsStore::has(const std::string& key) const
{
    return ints_.count(key) || strings_.count(key);
}
