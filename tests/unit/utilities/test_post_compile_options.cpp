/*
 * Checks how the post-compile tool reads its arguments and which texts it builds from them: the
 * file command, the comment line and the tool paths. Small helpers give the parser an argument
 * list shaped like main's and take over the buffers that unquote returns. Expected texts are put
 * together from the platform's separator and suffix, so the same cases hold on each system.
 */
#include "platform/system_names.h"
#include "tools/post_compile/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

PostCompileOptions parse(std::vector<const char*> arguments)
{
    // Cases list only the real arguments; the program name goes in front here. The vector is a
    // copy, but its pointers are borrowed, so the strings must outlive the call.
    arguments.insert(arguments.begin(), "zintra_post_compile");
    return parse_options(static_cast<int>(arguments.size()), arguments.data());
}

std::string unquoted(const char* value)
{
    // The caller owns the buffer and releases it with free, so the text is copied out first. A
    // null result is recorded as a failure and read as "", which lets the remaining cases run.
    char* copy = unquote(value);
    EXPECT_NE(copy, nullptr);
    std::string result = copy ? copy : "";
    std::free(copy);
    return result;
}

const std::string sep(1, plat_path_separator);

TEST(PostCompileOptions, PrefixesInAnyOrderTheLastOneWinsAndOthersAreIgnored)
{
    PostCompileOptions o = parse({"-tools=/t", "-file=a", "--verbose", "-path=/p1", "-path=/p2", "-rebooting", "x"});
    EXPECT_TRUE(o.has_file && o.has_path && o.has_tools);
    EXPECT_EQ(o.file, "a");
    EXPECT_EQ(o.path, "/p2");
    EXPECT_EQ(o.tools, "/t");
    EXPECT_TRUE(o.reboot);  // "-reboot" is a prefix of "-rebooting"
}

TEST(PostCompileOptions, MissingAndEmptyValues)
{
    // Without its "=" an option with a value does not count as given, and names are matched with
    // their case.
    PostCompileOptions none = parse({"-path", "-file", "-REBOOT", "-Tools=/t"});
    EXPECT_FALSE(none.has_path || none.has_file || none.has_tools || none.reboot);
    // Given but empty differs from absent: the has_ flags are set while the strings stay empty.
    PostCompileOptions empty = parse({"-path=", "-file=", "-tools="});
    EXPECT_TRUE(empty.has_path && empty.has_file && empty.has_tools);
    EXPECT_EQ(empty.path, "");
    EXPECT_EQ(empty.tools, "");
}

TEST(PostCompileOptions, LongAndOddValuesArePassedAsTheyAre)
{
    const std::string long_path = "-path=" + std::string(10240, 'd');
    // The bytes 0xff and 0xfe are not valid UTF-8, and the lone quote must survive as well:
    // parsing neither converts nor unquotes.
    const char odd[] = {'-', 'f', 'i', 'l', 'e', '=', '\xff', '\xfe', '"', '\0'};
    PostCompileOptions o = parse({long_path.c_str(), odd});
    EXPECT_EQ(o.path.size(), 10240u);
    EXPECT_EQ(o.file, std::string("\xff\xfe\""));
}

TEST(PostCompileOptions, Unquoting)
{
    // One outer pair of quotes goes, and only when something stands between them: three characters
    // "a" give a, while two quotes stay.
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"\"C:\\My Sketch\"", "C:\\My Sketch"},
        {"\"a\"", "a"},
        {"\"\"", "\"\""},  // two quotes alone stay
        {"\"", "\""},
        {"", ""},
        {"\"open", "\"open"},
        {"close\"", "close\""},
        {"\"\"\"", "\""},  // three quotes: the outer two go
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(unquoted(c.value), c.expected) << c.value;
}

TEST(PostCompileOptions, FileCommandAlwaysPutsTheSeparatorAfterTheDirectory)
{
    // ".hex" is added to the whole file name, so sketch.ino keeps its own extension.
    EXPECT_EQ(file_command_text("/home/u/build", "sketch.ino"), "dir:/home/u/build" + sep + "\nfile:sketch.ino.hex\n");
    // A directory that ends with its separator gets one more.
    EXPECT_EQ(file_command_text("d" + sep, "f"), "dir:d" + sep + sep + "\nfile:f.hex\n");
    EXPECT_EQ(file_command_text("", ""), "dir:" + sep + "\nfile:.hex\n");
}

TEST(PostCompileOptions, CommentNamesThisSystem)
{
    EXPECT_EQ(comment_line(), std::string("comment: Velquin 1.22 - ") + plat_system_name + "\n");
#ifdef _WIN32
    EXPECT_EQ(comment_line(), "comment: Velquin 1.22 - WINDOWS\n");
#else
    EXPECT_EQ(comment_line(), "comment: Velquin 1.22 - LINUX\n");
#endif
}

TEST(PostCompileOptions, ToolPathsWithAndWithoutAFinalSeparator)
{
    const std::string suffix = plat_program_suffix;
    // Unlike the file command, a tool path gets a separator only where the directory lacks one.
    EXPECT_EQ(tool_path("tools", "zintra"), "tools" + sep + "zintra" + suffix);
    EXPECT_EQ(tool_path("tools" + sep, "zintra_reboot"), "tools" + sep + "zintra_reboot" + suffix);
}

TEST(PostCompileOptions, OnlyALineFeedBreaksAProtocolLine)
{
    // A line feed inside a value would end its line early, leaving "auto:off" as a line of its
    // own.
    EXPECT_TRUE(breaks_protocol_line("dir\nauto:off"));
    EXPECT_TRUE(breaks_protocol_line("\n"));
    EXPECT_FALSE(breaks_protocol_line("with\rreturn"));
    EXPECT_FALSE(breaks_protocol_line("\xc3\xa9t\xe9"));
    EXPECT_FALSE(breaks_protocol_line(""));
}

}  // namespace
