// zintra_cli as a Windows program under Wine, on the ways that need no
// board: its command line, an unreadable file, no board, and the listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "program_run.h"

namespace {

const std::string CLI = windows_path(ZINTRA_CLI_PATH);

// A small HEX file beside the test program.
std::string write_hex()
{
    const char* name = "cli_under_wine.hex";
    std::FILE* f = std::fopen(name, "w");
    if (!f) return "";
    std::fputs(":0400000001020304F2\n:00000001FF\n", f);
    std::fclose(f);
    return name;
}

TEST(CliUnderWine, AnswersWithoutABoard)
{
    const std::string hex = write_hex();
    ASSERT_FALSE(hex.empty());
    struct Case {
        std::string arguments;
        unsigned long status;
        const char* words;  // in the output
    };
    const Case cases[] = {
        {"--version", 0, "zintra_cli 1.21\n"},
        {"--help", 0, "usage: zintra_cli [options] FILE\n"},
        {"-qh", 0, "usage: zintra_cli [options] FILE\n"},
        {"--frobnicate x.hex", 2, "zintra_cli: unknown option --frobnicate\n"},
        {"--no-wait no_such_file.hex", 3, "cannot read \"no_such_file.hex\": no such file\n"},
        {"--no-wait .", 3, "cannot read \".\": not a regular file (a folder)\n"},
        {"--count 2 " + hex, 2, "--count needs --watch or --all"},
        {"--no-wait " + hex, 4, "zintra_cli: no board in bootloader mode\n"},
        {"--timeout 1 --board 1-1 " + hex, 4, "no board in bootloader mode at 1-1"},
        {"--json --no-wait " + hex, 4, "{\"event\":\"exit\",\"status\":4}\n"},
        {"--list", 0, ""},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(CLI, c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.words), std::string::npos) << c.arguments << "\n" << r.output;
    }
    std::remove(hex.c_str());
}

}  // namespace
