/*
 * Checks that verbose_log formats a call as printf would and passes the result to the installed
 * sink as a single entry. The fixture installs capture, which appends to the shared lines vector,
 * and restores the earlier sink afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/verbose_log.h"

namespace {

std::vector<std::string> lines;
void capture(const char* line)
{
    lines.push_back(line);
}

struct VerboseLog : ::testing::Test {
    void SetUp() override
    {
        // The vector is global and outlives each test, so entries from the test before must go
        // first.
        lines.clear();
        previous = verbose_log_set_sink(capture);
    }
    void TearDown() override { verbose_log_set_sink(previous); }
    verbose_log_sink previous = nullptr;
};

TEST_F(VerboseLog, EachCallIsOneEntryFormattedAsPrintf)
{
    verbose_log("flash, block=%d, bs=%d, auto=%d", 3, 128, 1);
    verbose_log("ihex: parse error line %d\n", 7);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "flash, block=3, bs=128, auto=1");
    EXPECT_EQ(lines[1], "ihex: parse error line 7\n");  // the line feed is the caller's
}

TEST_F(VerboseLog, LongMessagesAreNotCut)
{
    // With 5000 characters in the argument, formatting into a smaller fixed buffer would fail the
    // comparison.
    std::string path(5000, 'x');
    verbose_log("ihex: Unable to read file %s\n", path.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ihex: Unable to read file " + path + "\n");
}

TEST_F(VerboseLog, WithoutSinkMessagesAreDropped)
{
    verbose_log_set_sink(nullptr);
    verbose_log("dropped %d", 1);
    verbose_log_set_sink(capture);
    verbose_log("kept");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kept");
}

}  // namespace
