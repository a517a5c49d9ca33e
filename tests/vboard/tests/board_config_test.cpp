// Board board_args as tests and zintra_vboard's --board take them.
#include "tests/vboard/vboard.h"

#include <gtest/gtest.h>
#include "tests/support/test_names.h"

namespace {

struct GoodDescription {
    const char* text;
    // A run_pid of -1 stands for a board that does not enumerate when running (run=none).
    int usage, version, run_pid;
    vboard::Mode start;
    vboard::RunAs run;
    vboard::AfterReboot after;
};

void PrintTo(const GoodDescription& c, std::ostream* os)
{
    *os << c.text;
}

class DescriptionAccepted : public ::testing::TestWithParam<GoodDescription> {};

TEST_P(DescriptionAccepted, Parses)
{
    const GoodDescription& c = GetParam();
    vboard::BoardConfig s;
    std::string error;
    // Fatal, because the fields compared below mean nothing after a failed parse.
    ASSERT_TRUE(vboard::parse_board(c.text, &s, &error)) << error;
    EXPECT_EQ(s.usage, c.usage);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.run_pid, c.run_pid);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.run, c.run);
    EXPECT_EQ(s.after_reboot, c.after);
}

using M = vboard::Mode;
using R = vboard::RunAs;
using A = vboard::AfterReboot;

// A model can be given by name in either case or by its usage number. Version 101 may be written
// 1.01 or 0x0101. 0x01A0 is not valid BCD, as A is no decimal digit, and must give 100. Without
// run_pid the product ID follows run: 0x0483 for serial, 0x0482 for hid; lima shows an explicit
// value winning.
INSTANTIATE_TEST_SUITE_P(
    Texts, DescriptionAccepted,
    ::testing::Values(
        GoodDescription{"bravo", 0x1B, 102, 0x0483, M::bootloader, R::serial, A::running},
        GoodDescription{"BRAVO,version=1.01", 0x1B, 101, 0x0483, M::bootloader, R::serial, A::running},
        GoodDescription{"0x20,version=0x0101", 0x20, 101, 0x0483, M::bootloader, R::serial, A::running},
        GoodDescription{"0x1c,version=103", 0x1C, 103, 0x0483, M::bootloader, R::serial, A::running},
        GoodDescription{"kilo,start=running,run=hid", 0x1D, 102, 0x0482, M::running, R::hid, A::running},
        GoodDescription{"lima,run=hid,run_pid=0x0488,after_reboot=ignore", 0x1E, 102, 0x0488, M::bootloader, R::hid,
                        A::ignore},
        GoodDescription{"mike,run=none,after_reboot=gone", 0x20, 102, -1, M::bootloader, R::none, A::gone},
        GoodDescription{"lima21,version=0x01A0", 0x21, 100, 0x0483, M::bootloader, R::serial, A::running}),
    NamedBy<&GoodDescription::text>());

class DescriptionRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(DescriptionRefused, SaysWhy)
{
    vboard::BoardConfig s;
    std::string error;
    EXPECT_FALSE(vboard::parse_board(GetParam(), &s, &error));
    // A refusal must also fill in the error text, not just return false.
    EXPECT_FALSE(error.empty());
}

// Covers unknown models, usage numbers that match no model, unknown keys, an empty key, a missing
// value, and numbers that are negative, out of range or followed by stray letters.
INSTANTIATE_TEST_SUITE_P(Texts, DescriptionRefused,
                         ::testing::Values("", "zulu", "0x22", "0x18", "bravo,colour=red", "bravo,busy_ms=-1",
                                           "bravo,busy_ms=12x", "bravo,start=sleeping", "bravo,version=1.0.1",
                                           "bravo,noaccess=2", "bravo,=1", "bravo,back_ms", "kilo,value_caps=3"),
                         NamedByText());

}  // namespace
