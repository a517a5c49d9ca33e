// Small HEX files for the reader's tests: records built with correct
// checksums (or a chosen wrong one) and written to the test's temp folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/firmware_image.h"
#include "platform/verbose_log.h"

inline std::string hex_record(int type, unsigned address, const std::vector<uint8_t>& bytes, int checksum_error = 0)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](unsigned value) {
        line += digits[(value >> 4) & 0xF];
        line += digits[value & 0xF];
        sum += value;
    };
    put(static_cast<unsigned>(bytes.size()));
    put((address >> 8) & 0xFF);
    put(address & 0xFF);
    put(static_cast<unsigned>(type));
    for (uint8_t b : bytes) put(b);
    put((0x100 - (sum & 0xFF) + static_cast<unsigned>(checksum_error)) & 0xFF);
    return line + "\n";
}

inline std::string data_record(unsigned address, int count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
    return hex_record(0, address, bytes);
}

inline std::string linear_base(unsigned value)
{
    return hex_record(4, 0, {uint8_t(value >> 8), uint8_t(value)});
}
inline std::string segment_base(unsigned value)
{
    return hex_record(2, 0, {uint8_t(value >> 8), uint8_t(value)});
}
inline const std::string end_record = ":00000001FF\n";

// Log lines seen while the fixture is active.
struct HexFileTest : ::testing::Test {
    static std::vector<std::string>& log_lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static void capture(const char* line) { log_lines().push_back(line); }

    void SetUp() override
    {
        log_lines().clear();
        previous_sink = verbose_log_set_sink(capture);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Unique per process too: the same test of another build may run at
        // the same time.
        std::string name = std::string("zintra_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(std::random_device{}()) + ".hex";
        for (char& c : name)
            if (c == '/') c = '_';  // parameterised test names
        path = ::testing::TempDir() + name;
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        verbose_log_set_sink(previous_sink);
    }

    // Writes the bytes exactly as given (binary, no line-ending translation).
    void write_file(const std::string& text)
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
        std::fclose(file);
    }
    int read_text(const std::string& text)
    {
        write_file(text);
        return ihex_read(path.c_str());
    }
    static int present_count()
    {
        int count = 0;
        for (uint8_t flag : firmware_image.present) count += flag != 0;
        return count;
    }

    std::string path;
    verbose_log_sink previous_sink = nullptr;
};
