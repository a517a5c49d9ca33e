// The parser against descriptors written the way real firmware writes them.
// Each case is a hex string so that a failing row reads like a USB dump.
#include "platform/hid_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/test_names.h"

namespace {

// Splits the text on whitespace and reads each piece as a base-16 number, of which the cast keeps
// the low eight bits. The bytes must therefore be written apart: "83 00" gives two bytes, while
// "8300" would give the single byte 0x00.
std::vector<uint8_t> bytes_of(const std::string& hex)
{
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

struct GoodCase {
    const char* name;
    const char* descriptor;
    uint16_t usage_page;
    uint16_t usage;
    // Expected count of value caps among the output fields. One-bit, array and constant outputs
    // are expected to add nothing, so a row can hold 0 here although its descriptor contains
    // Output items.
    int output_value_caps;
    // Usage of the first output value cap; for a range this is its lower end. It is 0 where no cap
    // is expected, and also in no_usage_on_output, where the one cap has no usage to report.
    uint16_t first_usage;
    bool numbered;
};

// GoogleTest finds this overload through the parameter's namespace and prints the row name instead
// of the raw bytes of the struct, so it must stay in the same namespace as GoodCase.
void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

// Bootloader descriptors: vendor page 0xFF9C, usage = model, one output field.
#define BOOT(usage, out_usage, count) \
    "06 9C FF 09 " usage " A1 01 75 08 15 00 26 FF 00 96 " count " 09 " out_usage " 91 02 C0"

// Standard boot keyboard: 1-bit LED outputs plus 3 bits of constant padding.
#define KEYBOARD                                                                                 \
    "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01 "       \
    "95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 15 00 25 65 05 07 19 00 " \
    "29 65 81 00 C0"

// Item data is little-endian: 06 9C FF sets page 0xFF9C and 96 83 00 a report count of 131. The
// expected caps depend on usages and fields together: two usages with a count of 2 give two caps,
// with a count of 1 one, and a whole range gives one. In range_then_usage the count of 3 is used
// up by the range 1 to 2 and then usage 9, hence 2. The two push rows differ in whether 75 01
// comes before or after the pop B4, which decides between 8-bit values and 1-bit buttons.
const GoodCase good_cases[] = {
    {"bootloader_one_value", BOOT("1A", "01", "83 00"), 0xFF9C, 0x1A, 1, 0x01, false},
    {"usage_1b_with_2d", BOOT("1B", "2D", "83 00"), 0xFF9C, 0x1B, 1, 0x2D, false},
    {"usage_1b_without_2d", BOOT("1B", "01", "83 00"), 0xFF9C, 0x1B, 1, 0x01, false},
    {"long_header_model", BOOT("1E", "02", "41 04"), 0xFF9C, 0x1E, 1, 0x02, false},
    {"two_output_items", "06 9C FF 09 19 A1 01 75 08 95 02 09 05 91 02 95 04 09 06 91 02 C0", 0xFF9C, 0x19, 2, 0x05,
     false},
    {"two_usages_two_fields", "06 9C FF 09 19 A1 01 75 08 95 02 09 07 09 08 91 02 C0", 0xFF9C, 0x19, 2, 0x07, false},
    {"more_usages_than_fields", "06 9C FF 09 19 A1 01 75 08 95 01 09 07 09 08 91 02 C0", 0xFF9C, 0x19, 1, 0x07, false},
    {"last_usage_covers_rest", "06 9C FF 09 19 A1 01 75 08 95 08 09 07 91 02 C0", 0xFF9C, 0x19, 1, 0x07, false},
    {"range_is_one_cap", "06 9C FF 09 19 A1 01 75 08 95 08 19 01 29 08 91 02 C0", 0xFF9C, 0x19, 1, 0x01, false},
    {"range_then_usage", "06 9C FF 09 19 A1 01 75 08 95 03 19 01 29 02 09 09 91 02 C0", 0xFF9C, 0x19, 2, 0x01, false},
    {"no_usage_on_output", "06 9C FF 09 19 A1 01 75 08 95 40 91 02 C0", 0xFF9C, 0x19, 1, 0x00, false},
    {"keyboard_leds_are_buttons", KEYBOARD, 0x0001, 0x0006, 0, 0x00, false},
    {"array_output_is_button", "06 9C FF 09 19 A1 01 75 08 95 01 19 01 29 10 91 00 C0", 0xFF9C, 0x19, 0, 0, false},
    {"constant_output_is_padding", "06 9C FF 09 19 A1 01 75 08 95 01 91 03 C0", 0xFF9C, 0x19, 0, 0, false},
    {"zero_count_no_field", "06 9C FF 09 19 A1 01 75 08 95 00 09 01 91 02 C0", 0xFF9C, 0x19, 0, 0, false},
    {"two_bit_field_is_value", "06 9C FF 09 19 A1 01 75 02 95 01 09 03 91 02 C0", 0xFF9C, 0x19, 1, 0x03, false},
    {"nested_collections", "06 C9 FF 09 04 A1 5C 09 75 A1 00 75 08 95 20 09 76 91 02 C0 09 77 75 08 95 40 81 02 C0",
     0xFFC9, 0x04, 1, 0x76, false},
    {"second_top_level_ignored", KEYBOARD " " BOOT("1A", "01", "83 00"), 0x0001, 0x0006, 0, 0, false},
    {"extended_usage_carries_page", "0B 1B 00 9C FF A1 01 75 08 95 83 0B 2D 00 9C FF 91 02 C0", 0xFF9C, 0x1B, 1, 0x2D,
     false},
    {"page_after_usage_applies", "09 1B 06 9C FF A1 01 75 08 95 10 09 2D 91 02 C0", 0xFF9C, 0x1B, 1, 0x2D, false},
    {"collection_without_usage", "06 AB FF A1 01 75 08 95 10 09 2D 91 02 C0", 0xFFAB, 0x00, 1, 0x2D, false},
    {"pop_restores_report_size", "06 9C FF 09 19 A1 01 75 08 95 04 A4 75 01 B4 09 01 91 02 C0", 0xFF9C, 0x19, 1, 0x01,
     false},
    {"push_keeps_then_changes", "06 9C FF 09 19 A1 01 75 08 95 04 A4 B4 75 01 09 01 91 02 C0", 0xFF9C, 0x19, 0, 0,
     false},
    {"numbered_reports", "06 9C FF 09 19 A1 01 85 02 75 08 95 10 09 01 91 02 C0", 0xFF9C, 0x19, 1, 0x01, true},
    {"long_item_skipped", "06 9C FF 09 19 A1 01 FE 02 10 AA BB 75 08 95 10 09 01 91 02 C0", 0xFF9C, 0x19, 1, 0x01,
     false},
    {"delimiter_set_is_one_usage", "06 9C FF 09 19 A1 01 75 08 95 03 A9 01 09 07 09 08 A9 00 09 09 91 02 C0", 0xFF9C,
     0x19, 2, 0x07, false},
    {"input_and_feature_not_counted", "06 C9 FF 09 04 A1 01 75 08 95 40 09 01 81 02 09 02 B1 02 C0", 0xFFC9, 0x04, 0, 0,
     false},
};

class GoodDescriptor : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodDescriptor, CountsLikeTheWindowsParser)
{
    const GoodCase& c = GetParam();
    std::vector<uint8_t> data = bytes_of(c.descriptor);
    hid_descriptor_info info;
    // An assertion, so that a refused descriptor ends the test here and the comparisons below do
    // not add noise about fields that were not filled.
    ASSERT_EQ(hid_descriptor_parse(data.data(), data.size(), &info), HID_DESC_OK);
    EXPECT_EQ(info.caps.usage_page, c.usage_page);
    EXPECT_EQ(info.caps.usage, c.usage);
    EXPECT_EQ(info.caps.output_value_caps, c.output_value_caps);
    EXPECT_EQ(info.caps.first_output_value_usage, c.first_usage);
    EXPECT_EQ(info.numbered_reports, c.numbered);
}

// The row's name field feeds the test name, so names have to be unique within the table and
// consist of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, GoodDescriptor, testing::ValuesIn(good_cases), NamedBy<&GoodCase::name>());

struct BadCase {
    const char* name;
    const char* descriptor;
    int error;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Rows pin the exact error, not just a refusal. FE 05 10 AA BB announces five data bytes and
// brings two; 86 00 01 is report ID 256, one more than a byte can hold; collection_left_open has
// two A1 and a single C0. In output_outside_collection a complete collection follows the stray
// output, so the error has to come from the output itself and not from a missing collection.
const BadCase bad_cases[] = {
    {"empty", "", HID_DESC_NO_COLLECTION},
    {"only_globals", "06 9C FF 75 08", HID_DESC_NO_COLLECTION},
    {"item_data_cut", "06 9C FF 09 19 A1 01 26 FF", HID_DESC_TRUNCATED},
    {"four_byte_item_cut", "06 9C FF 09 19 A1 01 27 FF 00 00", HID_DESC_TRUNCATED},
    {"long_item_header_cut", "06 9C FF 09 19 A1 01 FE 05", HID_DESC_TRUNCATED},
    {"long_item_data_cut", "06 9C FF 09 19 A1 01 FE 05 10 AA BB", HID_DESC_TRUNCATED},
    {"end_without_collection", "06 9C FF 09 19 C0", HID_DESC_UNBALANCED},
    {"collection_left_open", "06 9C FF 09 19 A1 01 A1 00 C0", HID_DESC_UNBALANCED},
    {"pop_without_push", "06 9C FF 09 19 A1 01 B4 C0", HID_DESC_UNBALANCED},
    {"report_id_zero", "06 9C FF 09 19 A1 01 85 00 C0", HID_DESC_BAD_REPORT_ID},
    {"report_id_too_big", "06 9C FF 09 19 A1 01 86 00 01 C0", HID_DESC_BAD_REPORT_ID},
    {"output_outside_collection", "06 9C FF 75 08 95 01 91 02 09 19 A1 01 C0", HID_DESC_FIELD_OUTSIDE},
    {"delimiter_never_closed", "06 9C FF 09 19 A1 01 75 08 95 01 A9 01 09 07 91 02 C0", HID_DESC_UNBALANCED},
    {"delimiter_closed_twice", "06 9C FF 09 19 A1 01 A9 01 A9 00 A9 00 C0", HID_DESC_UNBALANCED},
    {"delimiter_nested", "06 9C FF 09 19 A1 01 A9 01 A9 01 C0", HID_DESC_UNBALANCED},
    {"range_backwards", "06 9C FF 09 19 A1 01 75 08 95 02 19 05 29 02 91 02 C0", HID_DESC_BAD_RANGE},
};

class BadDescriptor : public testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptor, IsRefusedAndLeavesTheResultAlone)
{
    const BadCase& c = GetParam();
    std::vector<uint8_t> data = bytes_of(c.descriptor);
    hid_descriptor_info info;
    // Marker values that no row's descriptor would produce. If the parser wrote its partial result
    // before noticing the error, one of the two would be overwritten; usage 0x19, for instance, is
    // already known when most of these rows go wrong.
    info.caps.usage = 0x4242;
    info.caps.output_value_caps = 7;
    EXPECT_EQ(hid_descriptor_parse(data.data(), data.size(), &info), c.error);
    EXPECT_EQ(info.caps.usage, 0x4242);
    EXPECT_EQ(info.caps.output_value_caps, 7);
}

INSTANTIATE_TEST_SUITE_P(Table, BadDescriptor, testing::ValuesIn(bad_cases), NamedBy<&BadCase::name>());

TEST(HidDescriptorLimits, PushNestingIsBounded)
{
    std::string text = "06 9C FF 09 19 A1 01";
    // Thirty-two pushes are the deepest nesting accepted. The same number of pops and the closing
    // C0 follow, because leftover nesting would otherwise hide whether the depth itself was
    // allowed.
    for (int i = 0; i < 32; ++i) text += " A4";
    std::string ok = text;
    for (int i = 0; i < 32; ++i) ok += " B4";
    ok += " C0";
    std::vector<uint8_t> data = bytes_of(ok);
    hid_descriptor_info info;
    EXPECT_EQ(hid_descriptor_parse(data.data(), data.size(), &info), HID_DESC_OK);

    // The 33rd push must be refused when it is read: this text also lacks its End Collection, yet
    // the depth error is the one expected.
    data = bytes_of(text + " A4");
    EXPECT_EQ(hid_descriptor_parse(data.data(), data.size(), &info), HID_DESC_TOO_DEEP);
}

// Every prefix of a valid descriptor either parses or is refused; none may
// read beyond its end (the sanitizer build would catch that).
TEST(HidDescriptorLimits, EveryCutOfABootloaderDescriptorIsRefused)
{
    std::vector<uint8_t> full = bytes_of(BOOT("1B", "2D", "83 00"));
    // The bound is strict, so the complete 22-byte descriptor is left out. The longest cut, 21
    // bytes, lacks only the final C0 and must still be refused.
    for (size_t n = 0; n < full.size(); ++n) {
        // A copy of just n bytes, so that reading past the cut leaves the vector's contents
        // instead of quietly finding the rest of the full descriptor.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        hid_descriptor_info info;
        // Compares with zero because the particular error depends on where the cut falls, inside
        // an item or between two items.
        EXPECT_LT(hid_descriptor_parse(cut.data(), cut.size(), &info), 0) << "cut at " << n;
    }
}

}  // namespace
