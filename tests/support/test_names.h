// Readable names for the cases of parameterised tests, so that CTest, the
// test output and --gtest_filter show "Rows/Reads.Count/two_records_at_0x0100"
// instead of an index and a dump of the case's bytes.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

// "segment table, beyond the end" -> "segment_table_beyond_the_end": letters
// and digits are kept, every other run of characters becomes one underscore
// (GoogleTest allows nothing else in a name).
inline std::string test_name(const std::string& text)
{
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "empty" : name;
}

// INSTANTIATE_TEST_SUITE_P(Rows, Suite, ValuesIn(rows), NamedBy<&Row::what>()):
// each case is named after that field of its row.
template <auto Field>
struct NamedBy {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const
    {
        return test_name(std::string(info.param.*Field));
    }
};

// For cases that are texts themselves (board descriptions, model names).
struct NamedByText {
    std::string operator()(const testing::TestParamInfo<const char*>& info) const { return test_name(info.param); }
};
