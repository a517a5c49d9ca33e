// The settings store over the toolkit's configuration file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <utime.h>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "loader/config_settings.h"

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

// The IDE names the same file after every build: storing values the file
// already holds leaves it alone, and a changed value still reaches it.
TEST_F(ConfigSettingsTest, UnchangedValuesDoNotRewriteTheFile)
{
    const std::string path = folder_ + "/zintra/zintra.conf";
    ConfigSettingsStore store;
    store.write_string("dir", "/home/me/sketch/");
    store.write_string("file", "blink.ino.hex");
    store.write_int("code_size", 32256);
    store.flush();
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    // A marker that a rewrite from the store's own copy would remove.
    std::ofstream(path, std::ios::app) << "# kept\n";
    for (int round = 0; round < 2; ++round) {
        store.write_string("dir", "/home/me/sketch/");
        store.write_string("file", "blink.ino.hex");
        store.flush();
    }
    struct stat again {};
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "the file was replaced";
    EXPECT_NE(file_text().find("# kept"), std::string::npos) << file_text();

    store.write_string("file", "other.hex");
    store.flush();
    EXPECT_NE(file_text().find("file=other.hex"), std::string::npos) << file_text();
    ConfigSettingsStore fresh;
    EXPECT_EQ(fresh.read_string("file", ""), "other.hex");
    EXPECT_EQ(fresh.read_string("dir", ""), "/home/me/sketch/");
    EXPECT_EQ(fresh.read_int("code_size", 0), 32256);
}

TEST_F(ConfigSettingsTest, MissingOrMalformedValuesGiveTheDefault)
{
    std::filesystem::create_directories(folder_ + "/zintra");
    std::ofstream(folder_ + "/zintra/zintra.conf") << "pos_x=left\npos_y=\ncode_size=32256\n";
    ConfigSettingsStore store;
    const struct {
        const char* key;
        long fallback;
        long want;
    } cases[] = {
        {"pos_x", 100, 100},
        {"pos_y", 100, 100},
        {"code_size", -1, 32256},
        {"absent", 7, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(store.read_int(c.key, c.fallback), c.want) << c.key;
    EXPECT_EQ(store.read_string("file", "none"), "none");
}

// Names are bytes: every string must read back exactly, through the file and
// a new store, and a name that is UTF-8 must stand in the file as it is.
TEST_F(ConfigSettingsTest, NamesReadBackByteForByte)
{
    const struct {
        const char* what;
        std::string bytes;
        bool plain;  // stored in the file as given
    } rows[] = {
        {"ASCII with spaces, quotes and a backslash", " lead \"q\" back\\slash trail ", true},
        {"two- to four-byte UTF-8", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
        {"percent and hex digits", "%E9 %41.hex", true},
        {"Latin-1 byte", "caf\xe9.hex", false},
        {"byte that is never UTF-8", "\xff\xfe", false},
        {"lead byte at the very end", "caf\xc3", false},
        {"lone continuation byte", "a\x80z", false},
        {"overlong slash", "\xc0\xaf", false},
        {"encoded surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"the escape character", "\xef\xb7\x90", false},
        {"the escape character and two hex digits",
         "\xef\xb7\x90"
         "41",
         false},
        {"tab and line feed", "a\tb\nc", true},
    };
    {
        ConfigSettingsStore store;
        for (size_t i = 0; i < std::size(rows); ++i) store.write_string("name" + std::to_string(i), rows[i].bytes);
        for (size_t i = 0; i < std::size(rows); ++i)  // before the flush, too
            EXPECT_EQ(store.read_string("name" + std::to_string(i), "?"), rows[i].bytes) << rows[i].what;
        store.flush();
    }
    ConfigSettingsStore again;
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(again.read_string("name" + std::to_string(i), "?"), rows[i].bytes) << rows[i].what;
    const std::string text = file_text();
    EXPECT_NE(text.find("name1=caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name2=%E9 %41.hex\n"), std::string::npos) << text;
}

// Settings written before names were escaped read as they did.
TEST_F(ConfigSettingsTest, EarlierFileReadsAsBefore)
{
    std::filesystem::create_directories(folder_ + "/zintra");
    std::ofstream(folder_ + "/zintra/zintra.conf") << "dir=/home/me/caf\xc3\xa9/\nfile=100% blink.hex\n";
    ConfigSettingsStore store;
    EXPECT_EQ(store.read_string("dir", ""), "/home/me/caf\xc3\xa9/");
    EXPECT_EQ(store.read_string("file", ""), "100% blink.hex");
}

// A flush killed between writing its temporary file and renaming it leaves
// the file behind; the next start removes such leftovers, and nothing else.
TEST_F(ConfigSettingsTest, StaleTemporaryFilesOfAKilledFlushAreRemovedAtStart)
{
    const std::string dir = folder_ + "/zintra/";
    std::filesystem::create_directories(dir);
    struct Entry {
        const char* name;
        bool old;
        bool stays;
    };
    const Entry entries[] = {
        {"zintraA1b2C3", true, false},                                // a leftover
        {"zintrak9QzX0", true, false},                                // another
        {"zintraW7xY2z", false, true},                                // a flush in progress
        {"zintraABCDEFG", true, true},                                // seven characters: not the pattern
        {"zintraABC", true, true},     {"zintra-ABCDE", true, true},  // not letters and digits
        {"otherxA1b2C3", true, true},  {"zintra.conf", true, true},
    };
    for (const Entry& e : entries) {
        std::ofstream(dir + e.name) << "[x]\n";
        if (e.old) {
            struct utimbuf times = {0, 0};
            times.actime = times.modtime = std::time(nullptr) - 3600;
            ASSERT_EQ(utime((dir + e.name).c_str(), &times), 0);
        }
    }
    // A folder of the pattern is not a file of the flush.
    std::filesystem::create_directory(dir + "zintraDIR123");
    {
        struct utimbuf times = {0, 0};
        times.actime = times.modtime = std::time(nullptr) - 3600;
        ASSERT_EQ(utime((dir + "zintraDIR123").c_str(), &times), 0);
    }

    ConfigSettingsStore store;
    for (const Entry& e : entries) EXPECT_EQ(std::filesystem::exists(dir + e.name), e.stays) << e.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "zintraDIR123"));
    // The settings themselves still work.
    store.write_int("pos_x", 5);
    store.flush();
    EXPECT_NE(file_text().find("pos_x=5"), std::string::npos) << file_text();
}
