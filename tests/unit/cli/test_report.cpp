#include <gtest/gtest.h>

#include "tools/cli/report.h"

namespace {

TEST(CliReport, JsonStringsEscapeWhatJsonRequires)
{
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
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "\"Gr\xc3\xbc\xc3\x9f"
         "e\""},  // UTF-8 as it is
        {"\xf0\x9f\x98\x80 \xe2\x82\xac", "\"\xf0\x9f\x98\x80 \xe2\x82\xac\""},
        // A file name need not be UTF-8; JSON text must be: each byte that
        // does not belong to a well-formed sequence becomes U+FFFD.
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"end\xc3", "\"end\\ufffd\""},                             // cut short
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},                      // cut short inside
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"Latin-1 \xe9t\xe9", "\"Latin-1 \\ufffdt\\ufffd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

}  // namespace
