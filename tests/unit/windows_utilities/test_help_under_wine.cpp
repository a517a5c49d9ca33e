// The utilities as Windows programs answer -h, --help and --version with
// their usage or version and status 0, before they look for a Loader
// (none runs here, which would otherwise be an error).
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"

namespace {

TEST(HelpUnderWine, TheUtilitiesAnswerWithStatusZero)
{
    struct Program {
        std::string path;
        const char* name;
    };
    const Program programs[] = {
        {windows_path(ZINTRA_POST_COMPILE_PATH), "zintra_post_compile"},
        {windows_path(ZINTRA_REBOOT_PATH), "zintra_reboot"},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        RunResult help = run_program(p.path, "--help");
        EXPECT_EQ(help.status, 0u) << help.output;
        EXPECT_NE(help.output.find(std::string("   ") + p.name + " -h | --help | --version"), std::string::npos)
            << help.output;
        EXPECT_EQ(help.output.find("Unable find Zintra Loader"), std::string::npos) << "a Loader was looked for:\n"
                                                                                    << help.output;
        RunResult short_help = run_program(p.path, "-h");
        EXPECT_EQ(short_help.status, 0u);
        EXPECT_EQ(short_help.output, help.output);
        RunResult version = run_program(p.path, "--version");
        EXPECT_EQ(version.status, 0u);
        EXPECT_EQ(version.output, std::string(p.name) + " 1.21\n");
    }
}

}  // namespace
