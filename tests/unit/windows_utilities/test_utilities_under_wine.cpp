/*
 * Runs the two utilities with no Loader to answer them and checks the exit status and the exact
 * words of each failure. The post-compile cases go one step further each time: arguments missing,
 * then the tools folder missing, then a tools folder without the program to start.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "program_run.h"

namespace {

const std::string POST_COMPILE = windows_path(ZINTRA_POST_COMPILE_PATH);
const std::string REBOOT = windows_path(ZINTRA_REBOOT_PATH);

TEST(UtilitiesUnderWine, PostCompileWithoutFileOrPathPrintsTheUsage)
{
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(
        starts_with(r.output, "\nzintra_post_compile - inform the Zintra Loader of freshly compiled code\n\nUsage:\n"))
        << r.output;
}

TEST(UtilitiesUnderWine, PostCompileWithoutALoaderNeedsTheToolsFolder)
{
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build -file=sketch");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(starts_with(r.output,
                            "Opening Zintra Loader...\nTools directory is unknown!\n\nThis error should never "
                            "happen (when using Arduino).  Please report this to "))
        << r.output;
}

TEST(UtilitiesUnderWine, PostCompileReportsALoaderItCannotStart)
{
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // GetTempPathA ends its result with a backslash, so the name follows directly.
    std::string tools = std::string(temp) + "zintra-no-loader";
    CreateDirectoryA(tools.c_str(), nullptr);
    // The folder exists but is empty, so starting the Loader from it must fail. The whole option
    // is quoted because the temporary path may hold spaces.
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build -file=sketch \"-tools=" + tools + "\"");
    RemoveDirectoryA(tools.c_str());
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.output, "Opening Zintra Loader...\nCould not start Zintra Loader application! (r=1)\n  attempted: " +
                            tools + "\\zintra.exe\n");
}

TEST(UtilitiesUnderWine, RebootWithoutALoaderTriesEveryPort)
{
    RunResult r = run_program(REBOOT, "-v");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(starts_with(r.output, "zintra_reboot, verbose mode\n")) << r.output;
    // Each port must be named in the output, but their order is not checked.
    for (const char* port : {"3149", "25981", "6837", "4782", "5293", "13752"})
        EXPECT_NE(r.output.find(std::string("trying port ") + port + "\n"), std::string::npos) << r.output;
    const std::string last = "Unable find Zintra Loader.  Is the Zintra Loader application running?\n";
    // With shorter output the unsigned subtraction below would wrap around and substr would throw.
    ASSERT_GE(r.output.size(), last.size());
    EXPECT_EQ(r.output.substr(r.output.size() - last.size()), last) << r.output;
}

}  // namespace
