// The settings store over the toolkit's configuration file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "loader/config_settings.h"

namespace {

class ConfigSettingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zintra-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string file_text() const
    {
        std::ifstream in(folder_ + "/zintra/zintra.conf");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder_;
};

}  // namespace

TEST_F(ConfigSettingsTest, FileLivesInTheXdgConfigFolder)
{
    EXPECT_EQ(config_settings_file_path(), folder_ + "/zintra/zintra.conf");
    setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
    setenv("HOME", folder_.c_str(), 1);
    EXPECT_EQ(config_settings_file_path(), folder_ + "/.config/zintra/zintra.conf");
}

TEST_F(ConfigSettingsTest, ValuesSurviveAFlushAndANewStore)
{
    {
        ConfigSettingsStore store;
        store.write_int("pos_x", -730);
        store.write_int("pos_y", 462);
        store.write_string("dir", "/home/me/$HOME/sketch build/");
        store.write_string("file", "blink.ino.hex");
        EXPECT_EQ(store.read_int("pos_x", 0), -730);  // seen at once, before any flush
        EXPECT_TRUE(file_text().empty());             // nothing durable until the writer flushes
        store.flush();
        EXPECT_NE(file_text().find("pos_x=-730"), std::string::npos) << file_text();
    }
    ConfigSettingsStore again;
    EXPECT_EQ(again.read_int("pos_x", 100), -730);
    EXPECT_EQ(again.read_int("pos_y", 100), 462);
    EXPECT_EQ(again.read_string("dir", ""), "/home/me/$HOME/sketch build/");  // no variable expansion
    EXPECT_EQ(again.read_string("file", ""), "blink.ino.hex");
}

TEST_F(ConfigSettingsTest, MissingOrMalformedValuesGiveTheDefault)
{
    std::filesystem::create_directories(folder_ + "/zintra");
    std::ofstream(folder_ + "/zintra/zintra.conf") << "pos_x=left\npos_y=\ncode_size=32256\n";
    ConfigSettingsStore store;
    const struct { const char* key; long fallback; long want; } cases[] = {
        {"pos_x", 100, 100},
        {"pos_y", 100, 100},
        {"code_size", -1, 32256},
        {"absent", 7, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(store.read_int(c.key, c.fallback), c.want) << c.key;
    EXPECT_EQ(store.read_string("file", "none"), "none");
}
