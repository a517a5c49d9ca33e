/*
 * Checks the typed settings calls against an in-memory store reached through the global
 * settings_store pointer. A test that uses a store points the global at its own local object and
 * sets it back to null before returning, since the object dies with the test.
 */
#include <gtest/gtest.h>

#include "platform/settings_store.h"

namespace {

TEST(SettingsStore, MissingOrOtherTypeGivesTheDefault)
{
    MemorySettingsStore store;
    settings_store = &store;
    EXPECT_EQ(settings_read_int("pos_x", 100), 100);
    settings_write_string("pos_x", "12");
    EXPECT_EQ(settings_read_int("pos_x", 100), 100);
    EXPECT_EQ(settings_read_string("pos_x", ""), "12");
    // The int replaces the string held under the same name, so the string read below falls back to
    // "none".
    settings_write_int("pos_x", 7);
    EXPECT_EQ(settings_read_int("pos_x", 100), 7);
    EXPECT_EQ(settings_read_string("pos_x", "none"), "none");
    settings_store = nullptr;
}

TEST(SettingsStore, CountsWritesAndFlushes)
{
    MemorySettingsStore store;
    settings_store = &store;
    settings_write_string("dir", "/tmp/");
    settings_write_string("file", "a.hex");
    EXPECT_EQ(store.writes_unflushed, 2);
    settings_flush();
    EXPECT_EQ(store.writes, 2);
    EXPECT_EQ(store.flushes, 1);
    EXPECT_EQ(store.writes_unflushed, 0);
    settings_store = nullptr;
}

TEST(SettingsStore, WithoutStoreReadsDefaultAndWritesNothing)
{
    settings_store = nullptr;
    settings_write_int("code_size", 5);
    settings_flush();
    EXPECT_EQ(settings_read_int("code_size", -1), -1);
    EXPECT_EQ(settings_read_string("dir", "d"), "d");
}

}  // namespace
