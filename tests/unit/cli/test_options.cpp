/*
 * Checks how parse_options reads a command line into CliOptions, and that it refuses lines that
 * make no sense. Both tests go through parse(), which puts a program name in front of the
 * arguments as main would receive them. The first test looks at the fields after accepted lines;
 * the second runs a table of refused lines and searches each reason for a few telling words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli/options.h"

namespace {

bool parse(const std::vector<std::string>& args, CliOptions* out, std::string* error)
{
    std::vector<const char*> argv = {"zintra_cli"};
    // The pointers borrow the strings in args, which outlive the call because the caller holds
    // them.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(CliOptions, CommandsThatMakeSense)
{
    // The same object serves every call in this test, so nothing may linger from one line to the
    // next: --all from the second would clash with --board in the third.
    CliOptions o;
    std::string error;
    ASSERT_TRUE(parse({"blink.hex"}, &o, &error)) << error;
    EXPECT_EQ(o.file, "blink.hex");
    // Waiting and rebooting are on by default, which is why the options for them are --no-wait and
    // --no-reboot.
    EXPECT_TRUE(o.wait);
    EXPECT_TRUE(o.reboot);
    EXPECT_FALSE(o.all || o.list || o.yes || o.json || o.verbose || o.reboot_first);
    EXPECT_EQ(o.timeout_s, 0);

    ASSERT_TRUE(
        parse({"--all", "--no-wait", "--no-reboot", "--yes", "--json", "-v", "--reboot-first", "x.hex"}, &o, &error))
        << error;
    EXPECT_TRUE(o.all && !o.wait && !o.reboot && o.yes && o.json && o.verbose && o.reboot_first);

    ASSERT_TRUE(parse({"--board", "1-2.3", "x.hex"}, &o, &error)) << error;
    EXPECT_EQ(o.board, "1-2.3");
    ASSERT_TRUE(parse({"--board=/dev/hidraw4", "--timeout=86400", "x.hex"}, &o, &error)) << error;
    EXPECT_EQ(o.board, "/dev/hidraw4");
    // 86400 is the largest timeout accepted; the table below has 86401 refused.
    EXPECT_EQ(o.timeout_s, 86400);
    // After "--" a name that begins with a dash is a file.
    ASSERT_TRUE(parse({"--", "-odd.hex"}, &o, &error)) << error;
    EXPECT_EQ(o.file, "-odd.hex");
    ASSERT_TRUE(parse({"--list", "--json"}, &o, &error)) << error;
    EXPECT_TRUE(o.list && o.json);
    // Without --help this line would be refused twice over: it has no file, and --all excludes
    // --board.
    ASSERT_TRUE(parse({"--help", "--all", "--board", "1-1"}, &o, &error)) << "help wins over the rest";
    EXPECT_TRUE(o.help);

    // One-letter options combine.
    ASSERT_TRUE(parse({"-vyq", "x.hex"}, &o, &error)) << error;
    EXPECT_TRUE(o.verbose && o.yes && o.quiet);
    ASSERT_TRUE(parse({"-", "--dry-run"}, &o, &error)) << error;
    // A lone dash counts as the file argument, not as an option without a letter.
    EXPECT_EQ(o.file, "-");
    EXPECT_TRUE(o.dry_run);
    ASSERT_TRUE(parse({"--watch", "--count=5", "--board", "1-4", "x.hex"}, &o, &error)) << error;
    EXPECT_TRUE(o.watch);
    EXPECT_EQ(o.count, 5);
    ASSERT_TRUE(parse({"--all", "--count", "3", "--timeout", "60", "x.hex"}, &o, &error)) << error;
    // --count goes with --all as well as with --watch; the table below refuses it when neither is
    // given.
    EXPECT_EQ(o.count, 3);
    ASSERT_TRUE(parse({"--serial", "-0042-", "--reboot-first", "x.hex"}, &o, &error)) << error;
    EXPECT_EQ(o.serial, "-0042-") << "a value that begins with a dash is not taken apart";
}

TEST(CliOptions, CommandsThatDoNotAreRefusedWithAReason)
{
    struct Case {
        std::vector<std::string> args;
        // Just a part of the message, so the rest of its wording can change without touching the
        // table.
        const char* words;  // in the reason
    };
    // An option that needs a value takes the next argument whatever it looks like: in "--timeout
    // a.hex" the file name is the value, so the reason speaks of the timeout and not of a missing
    // file.
    const Case cases[] = {
        {{}, "no HEX file"},
        {{"--all"}, "no HEX file"},
        {{"a.hex", "b.hex"}, "only one file"},
        {{"--board"}, "--board needs"},
        {{"--board="}, "--board needs"},
        {{"--all", "--board", "1-1", "a.hex"}, "exclude each other"},
        {{"--list", "a.hex"}, "--list takes no"},
        {{"--list", "--all"}, "--list takes no"},
        {{"--list", "--reboot-first"}, "--list takes no"},
        {{"--timeout", "-1", "a.hex"}, "--timeout needs"},
        {{"--timeout", "86401", "a.hex"}, "--timeout needs"},
        {{"--timeout", "5s", "a.hex"}, "--timeout needs"},
        {{"--timeout", "a.hex"}, "--timeout needs"},
        {{"--all=1", "a.hex"}, "takes no value"},
        {{"--wait", "a.hex"}, "unknown option --wait"},
        {{"-x", "a.hex"}, "unknown option -x"},
        {{"-vx", "a.hex"}, "unknown option -x (in -vx)"},
        {{"--timeout", "-10", "a.hex"}, "--timeout needs"},
        {{"--count", "2", "a.hex"}, "--count needs --watch or --all"},
        {{"--watch", "--count", "0", "a.hex"}, "--count needs a number"},
        {{"--watch", "--count", "x", "a.hex"}, "--count needs a number"},
        {{"--watch", "--all", "a.hex"}, "--all does not combine"},
        {{"--watch", "--no-wait", "a.hex"}, "--no-wait does not combine"},
        {{"--watch", "--reboot-first", "a.hex"}, "--reboot-first does not combine"},
        {{"--watch", "--dry-run", "a.hex"}, "exclude each other"},
        {{"--watch", "-"}, "reads no standard input"},
        {{"--serial", "", "a.hex"}, "--serial needs"},
        {{"--serial", "7", "--all", "a.hex"}, "exclude each other"},
        {{"--list", "--serial", "7"}, "--list takes no"},
        {{"--list", "--watch"}, "--list takes no"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        // New for each row, so a reason left from an earlier one cannot satisfy the search.
        CliOptions o;
        std::string error;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the joined
        // line tells which row it was.
        EXPECT_FALSE(parse(c.args, &o, &error)) << line;
        EXPECT_NE(error.find(c.words), std::string::npos) << line << ": " << error;
    }
}

}  // namespace
