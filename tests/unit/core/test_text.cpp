/*
 * Checks the UTF-8 sequence length, where 0 means the bytes at the start form no valid sequence,
 * and the prefix and ending tests with and without regard to case.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(Text, Utf8SequencesAtTheEdgesOfEachRange)
{
    const struct {
        const char* what;
        std::string bytes;
        size_t length;
    } rows[] = {
        {"ASCII", "A", 1},
        {"lowest two-byte", "\xC2\x80", 2},
        {"overlong two-byte", "\xC1\xBF", 0},
        {"lowest three-byte", "\xE0\xA0\x80", 3},
        {"overlong three-byte", "\xE0\x9F\xBF", 0},
        {"last before the surrogates", "\xED\x9F\xBF", 3},
        {"surrogate", "\xED\xA0\x80", 0},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0},
        {"lead byte beyond F4", "\xF5\x80\x80\x80", 0},
        {"stray continuation byte", "\x80", 0},
        {"missing continuation byte",
         "\xE2\x82"
         "A",
         0},
        {"cut off by the end", "\xE2\x82", 0},
    };
    for (const auto& row : rows) {
        // The size passed below bounds the sequence: E2 announces three bytes, but with only E2 82
        // present the result is 0, not 3 or 2.
        const auto* p = reinterpret_cast<const unsigned char*>(row.bytes.data());
        EXPECT_EQ(utf8_sequence_length(p, row.bytes.size()), row.length) << row.what;
    }
}

TEST(Text, PrefixesAndEndings)
{
    EXPECT_TRUE(starts_with("status\n", "status"));
    EXPECT_TRUE(starts_with("x", ""));
    EXPECT_FALSE(starts_with("sta", "status"));
    EXPECT_TRUE(ends_with("blink.hex", ".hex"));
    EXPECT_FALSE(ends_with("blink.HEX", ".hex"));
    // A text shorter than the ending cannot match, although it is the ending's own tail.
    EXPECT_FALSE(ends_with("hex", ".hex"));
    EXPECT_TRUE(starts_with_nocase("usb\\VID_16C0&pid_0483\\7", "USB\\Vid_16c0&Pid_0483"));
    // The last digit alone differs, 7 against 3, so the comparison must run to the end of the
    // prefix.
    EXPECT_FALSE(starts_with_nocase("USB\\Vid_16c0&Pid_0487", "USB\\Vid_16c0&Pid_0483"));
    // Only ASCII letters fold: other bytes must be equal.
    EXPECT_FALSE(starts_with_nocase("\xC3\x9C", "\xC3\xBC"));
    EXPECT_FALSE(starts_with_nocase("U", "USB"));
}

}  // namespace
