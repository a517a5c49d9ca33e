// The HEX reader on files it must not read to their end: larger than any
// firmware file can be, or no file at all but something named like one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hex_text.h"

#ifndef _WIN32
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct IhexLimits : HexFileTest {
    // The text, then NUL bytes up to `size` (a sparse file where the file
    // system allows: NUL lines are skipped, so only the bound stops a reader).
    void write_padded(const std::string& text, uint64_t size)
    {
        write_file(text);
        std::filesystem::resize_file(path, size);
    }
};

TEST_F(IhexLimits, ReadingStopsAtTheBoundUnlessTheEndRecordCameFirst)
{
    const std::string limit_line =
        "ihex: no end-of-file record in the first " + std::to_string(IHEX_MAX_FILE_SIZE) + " bytes, file not used\n";
    const std::string no_end_line = "ihex: no end-of-file record, the file may be incomplete\n";
    const struct {
        const char* what;
        std::string text;
        uint64_t size;
        int result;
        std::vector<std::string> log;
    } rows[] = {
        {"exactly at the bound, no end record", data_record(0, 4), IHEX_MAX_FILE_SIZE, 4, {no_end_line}},
        {"one byte past the bound, no end record", data_record(0, 4), IHEX_MAX_FILE_SIZE + 1, -1, {limit_line}},
        {"far past the bound", data_record(0, 4), 4 * IHEX_MAX_FILE_SIZE, -1, {limit_line}},
        {"past the bound after the end record", data_record(0, 4) + end_record, IHEX_MAX_FILE_SIZE + 1, 4, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        log_lines().clear();
        write_padded(row.text, row.size);
        EXPECT_EQ(ihex_read(path.c_str()), row.result);
        EXPECT_EQ(log_lines(), row.log);
    }
}

// Bytes already in memory (standard input, read whole) and a stream the
// caller opened (zintra_cli, in binary mode) are read as the same bytes in a
// file would be: the same result, the same image, the same lines.
TEST_F(IhexLimits, BytesInMemoryReadAsTheFileWould)
{
    static FirmwareImage from_bytes, from_stream;
    const std::string valid = data_record(0x100, 8) + data_record(0x2000, 16) + end_record;
    std::string bad_sum = data_record(0, 4);
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"a valid file", valid},
        {"CR LF line ends", data_record(0, 4).insert(data_record(0, 4).size() - 1, "\r") + end_record},
        {"a bad checksum", bad_sum + end_record},
        {"no end record", data_record(0, 4)},
        {"empty", ""},
        {"past the bound, no end record", data_record(0, 4) + std::string(IHEX_MAX_FILE_SIZE, '\0')},
        {"past the bound after the end record", valid + std::string(IHEX_MAX_FILE_SIZE, '\0')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        write_file(row.bytes);
        log_lines().clear();
        int from_file = ihex_read(path.c_str());
        std::vector<std::string> file_log = log_lines();
        log_lines().clear();
        bool bytes_ended = false;
        EXPECT_EQ(ihex_read_bytes_into(&from_bytes, row.bytes.data(), row.bytes.size(), path.c_str(), &bytes_ended),
                  from_file);
        EXPECT_EQ(log_lines(), file_log);
        EXPECT_EQ(std::memcmp(from_bytes.data, firmware_image.data, sizeof from_bytes.data), 0);
        EXPECT_EQ(std::memcmp(from_bytes.present, firmware_image.present, sizeof from_bytes.present), 0);
        log_lines().clear();
        bool stream_ended = true;
        EXPECT_EQ(ihex_read_stream(&from_stream, std::fopen(path.c_str(), "rb"), path.c_str(), &stream_ended),
                  from_file);
        EXPECT_EQ(stream_ended, bytes_ended);
        EXPECT_EQ(log_lines(), file_log);
        EXPECT_EQ(std::memcmp(from_stream.data, firmware_image.data, sizeof from_stream.data), 0);
        EXPECT_EQ(std::memcmp(from_stream.present, firmware_image.present, sizeof from_stream.present), 0);
    }
    // No stream at all: unreadable, and the image is left cleared.
    from_stream.present[7] = 1;
    log_lines().clear();
    EXPECT_EQ(ihex_read_stream(&from_stream, nullptr, "gone.hex", nullptr), -1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ihex: Unable to read file gone.hex\n"});
    EXPECT_EQ(from_stream.present[7], 0);
}

// Standard input that gave nothing comes as no buffer at all (an empty
// vector's data() is null): read as an empty file is.
TEST_F(IhexLimits, NoBufferReadsAsAnEmptyFile)
{
    static FirmwareImage from_nothing;
    write_file("");
    log_lines().clear();
    bool file_ended = true;
    int from_file = ihex_read_file(&firmware_image, path.c_str(), &file_ended);
    std::vector<std::string> file_log = log_lines();
    log_lines().clear();
    bool ended = true;
    EXPECT_EQ(ihex_read_bytes_into(&from_nothing, nullptr, 0, path.c_str(), &ended), from_file);
    EXPECT_EQ(ended, file_ended);
    EXPECT_FALSE(ended);
    EXPECT_EQ(log_lines(), file_log);
}

#ifndef _WIN32

// Runs the reader on `path` in a thread; a reader that blocks in open or read
// is released by opening the FIFO for writing, and the test fails.
int bounded_read(const std::string& path, bool* blocked)
{
    auto reading = std::async(std::launch::async, [&] { return ihex_read(path.c_str()); });
    *blocked = reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    if (*blocked) {
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    return reading.get();
}

TEST_F(IhexLimits, OnlyRegularFilesAreRead)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    bool blocked = false;
    EXPECT_EQ(bounded_read(path, &blocked), -1);
    EXPECT_FALSE(blocked) << "the reader waited for a writer of the FIFO";
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ihex: Unable to read file " + path + "\n"});
    ASSERT_EQ(unlink(path.c_str()), 0);

    // Through a symbolic link, too; and a device is never opened at all.
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* target : {fifo.c_str(), "/dev/null", "/dev/zero"}) {
        SCOPED_TRACE(target);
        log_lines().clear();
        unlink(path.c_str());
        ASSERT_EQ(symlink(target, path.c_str()), 0);
        EXPECT_EQ(bounded_read(path, &blocked), -1);
        EXPECT_FALSE(blocked);
        EXPECT_EQ(log_lines().size(), 1u);
    }
    unlink(fifo.c_str());
}

// A special file that passes for a regular one but fails its reads is
// unreadable, not an empty file without an end record.
TEST_F(IhexLimits, FileWhoseReadFailsIsUnreadable)
{
    EXPECT_EQ(ihex_read("/proc/self/mem"), -1);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ihex: Unable to read file /proc/self/mem\n"});
}

#endif

}  // namespace
