#include <gtest/gtest.h>

#include "tools/cli/report.h"

namespace {

TEST(CliReport, JsonStringsEscapeWhatJsonRequires) {
    struct Case {
        std::string text, json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\a.hex", "\"C:\\\\dir\\\\a.hex\""},
        {"two\nlines\r\tend", "\"two\\nlines\\r\\tend\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"Gr\xc3\xbc\xc3\x9f" "e", "\"Gr\xc3\xbc\xc3\x9f" "e\""},  // UTF-8 as it is
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

}  // namespace
