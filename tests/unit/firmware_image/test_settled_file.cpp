// Reading a file that may be rewritten meanwhile: only a reading that saw
// the file unchanged counts.  The changes are made from inside the reading
// itself, so that each falls between the looks before and after it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "firmware/settled_file.h"
#include "hex_text.h"

namespace {

namespace fs = std::filesystem;

bool logged(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Moves the file's modification time by `seconds` from now.
void set_age(const std::string& path, int seconds)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// A test name from the row's words.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& row)
{
    std::string name;
    for (const char* c = row.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

using SettledFileTest = HexFileTest;

TEST_F(SettledFileTest, AnUnchangedFileIsReadOnce)
{
    write_file(data_record(0, 16) + end_record);
    int reads = 0;
    RegularFileStamp stamp;
    EXPECT_EQ(read_unchanged(
                  path, [&] { reads++; }, &stamp),
              UnchangedRead::unchanged);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(stamp.size, static_cast<int64_t>((data_record(0, 16) + end_record).size()));
}

struct ChangeRow {
    const char* what;
    // Changes the file at `path` (a second file `other` is there to use).
    std::function<void(const std::string& path, const std::string& other)> change;
};

const ChangeRow change_rows[] = {
    {"grown, as a compiler appends",
     [](const std::string& p, const std::string&) {
         FILE* f = std::fopen(p.c_str(), "ab");
         std::fputs(end_record.c_str(), f);
         std::fclose(f);
     }},
    {"same size, written again",
     [](const std::string& p, const std::string&) {
         FILE* f = std::fopen(p.c_str(), "r+b");
         std::fputs(":", f);
         std::fclose(f);
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
     }},
    // Only the identity tells: another file of the same size and time put
    // in its place, as a tool that writes a new file and renames it does.
    {"replaced by a rename",
     [](const std::string& p, const std::string& other) {
         fs::last_write_time(other, fs::last_write_time(p));
         fs::rename(other, p);
     }},
    {"removed", [](const std::string& p, const std::string&) { fs::remove(p); }},
};

class Changed : public HexFileTest, public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(Changed, AFileChangedWhileItIsReadIsReadAgain)
{
    const std::string text = data_record(0, 16) + end_record;
    write_file(data_record(0, 16));
    const std::string other = path + ".new";
    {
        FILE* f = std::fopen(other.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(data_record(0, 16).c_str(), f);
        std::fclose(f);
    }
    std::vector<int64_t> sizes_seen;
    RegularFileStamp stamp;
    UnchangedRead outcome = read_unchanged(
        path,
        [&] {
            sizes_seen.push_back(fs::exists(path) ? static_cast<int64_t>(fs::file_size(path)) : -1);
            if (sizes_seen.size() == 1) GetParam().change(path, other);
        },
        &stamp);
    fs::remove(other);
    // The first reading does not count: the file changed during it.
    ASSERT_EQ(sizes_seen.size(), 2u);
    EXPECT_TRUE(logged(log_lines(), "file changed while it was read, reading it again"));
    if (!fs::exists(path)) {
        EXPECT_EQ(outcome, UnchangedRead::absent);
    } else {
        EXPECT_EQ(outcome, UnchangedRead::unchanged);
        EXPECT_EQ(stamp.size, static_cast<int64_t>(fs::file_size(path)));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Changed, ::testing::ValuesIn(change_rows), row_name<ChangeRow>);

TEST_F(SettledFileTest, AFileThatChangesDuringEveryReadingIsNotReadableForNow)
{
    write_file(data_record(0, 16));
    int reads = 0;
    RegularFileStamp stamp;
    EXPECT_EQ(read_unchanged(
                  path,
                  [&] {
                      reads++;
                      FILE* f = std::fopen(path.c_str(), "ab");
                      std::fputs(data_record(0x10 * reads, 16).c_str(), f);
                      std::fclose(f);
                  },
                  &stamp),
              UnchangedRead::changing);
    EXPECT_GT(reads, 1);
    EXPECT_EQ(stamp.size, -1) << "no stamp of a reading that did not count";
    EXPECT_TRUE(logged(log_lines(), "file keeps changing while it is read"));
}

TEST_F(SettledFileTest, AMissingFileIsReadOnceAndLeftToTheReadersFailure)
{
    int reads = 0;
    RegularFileStamp stamp;
    EXPECT_EQ(read_unchanged(
                  path, [&] { reads++; }, &stamp),
              UnchangedRead::absent);
    EXPECT_EQ(reads, 1);
}

// A file that appears while it is read was not there for the whole reading.
TEST_F(SettledFileTest, AFileThatAppearsDuringTheReadingIsReadAgain)
{
    int reads = 0;
    RegularFileStamp stamp;
    EXPECT_EQ(read_unchanged(
                  path,
                  [&] {
                      if (reads++ == 0) write_file(data_record(0, 16) + end_record);
                  },
                  &stamp),
              UnchangedRead::unchanged);
    EXPECT_EQ(reads, 2);
}

struct HexRow {
    const char* what;
    std::string text;
    int age_s;  // negative: modified in the future
    int result;
    bool end_record;
    bool fresh_without_end;
};

const HexRow hex_rows[] = {
    {"complete, just written", data_record(0, 16) + end_record, 0, 16, true, false},
    {"cut short, just written", data_record(0, 16) + data_record(16, 16), 0, 32, false, true},
    {"cut short, settled", data_record(0, 16) + data_record(16, 16), 10, 32, false, false},
    {"cut short, dated ahead", data_record(0, 16), -10, 16, false, false},
    {"empty, just written", "", 0, 0, false, true},
    {"end record alone", end_record, 0, 0, true, false},
    {"broken, just written", data_record(0, 16) + ":0000000", 0, -2, false, false},
};

class HexReading : public HexFileTest, public ::testing::WithParamInterface<HexRow> {};

TEST_P(HexReading, TellsTheEndRecordAndTheFilesAge)
{
    const HexRow& row = GetParam();
    // A file just written is one read within the settle time of its writing;
    // where the machine stalled for longer between the two, the file is
    // written and read again.
    HexFileReading reading;
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
        const auto writing = std::chrono::steady_clock::now();
        write_file(row.text);
        if (row.age_s != 0) set_age(path, row.age_s);
        reading = hex_read_unchanged(&firmware_image, path);
        in_time = row.age_s != 0 ||
                  std::chrono::steady_clock::now() - writing < std::chrono::milliseconds(HEX_FILE_SETTLE_MS);
    }
    ASSERT_TRUE(in_time) << "the file was never read within " << HEX_FILE_SETTLE_MS << " ms of its writing";
    EXPECT_EQ(reading.result, row.result);
    EXPECT_EQ(reading.end_record, row.end_record);
    EXPECT_FALSE(reading.changing);
    EXPECT_EQ(reading.fresh_without_end(), row.fresh_without_end) << "age " << reading.age_ms << " ms";
    EXPECT_EQ(reading.stamp.size, static_cast<int64_t>(row.text.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, HexReading, ::testing::ValuesIn(hex_rows), row_name<HexRow>);

}  // namespace
