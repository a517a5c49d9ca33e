#include "platform/process.h"
#include "platform/windows/quote_argument.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

static std::string helper_path()
{
    return program_dir() + "\\windows_backend_helper.exe";
}

// A copy of the helper inside a fresh folder whose name has a space, as
// "C:\Program Files" has.
struct HelperCopy {
    TempDir dir{"zintra tools"};
    std::string program;
    std::string marker;
    HelperCopy()
    {
        program = dir.file("zw helper.exe");
        marker = program + ".ran";
    }
    bool make() { return !dir.path().empty() && copy_file(helper_path(), program); }
};

TEST(WindowsProcess, StartDetachedRunsTheProgram)
{
    HelperCopy helper;
    ASSERT_TRUE(helper.make()) << helper_path();
    ASSERT_EQ(plat_start_detached(helper.program), PLAT_OK);
    ASSERT_TRUE(wait_for_file(helper.marker, 20000));
    std::string marker = read_file(helper.marker);
    EXPECT_EQ(marker.substr(0, 7), "argc=1\n") << marker;  // started without arguments
}

TEST(WindowsProcess, StartDetachedOfAMissingProgramFails)
{
    TempDir dir;
    EXPECT_EQ(plat_start_detached(dir.file("missing.exe")), PLAT_ERROR);
}

TEST(WindowsProcess, ExecOfAMissingProgramReturnsAnError)
{
    TempDir dir;
    EXPECT_EQ(plat_exec_replace(dir.file("missing.exe")), PLAT_ERROR);
}

// The replacement must see its own path as its one argument even when the
// path holds spaces.  The helper itself does the replacing (a test program
// that replaced itself would end the test run).
TEST(WindowsProcess, ExecReplacesWithTheProgramAndItsPathAsOnlyArgument)
{
    HelperCopy helper;
    ASSERT_TRUE(helper.make()) << helper_path();
    std::string command = plat_quote_argument(helper_path()) + " exec " + plat_quote_argument(helper.program);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ASSERT_TRUE(CreateProcessA(helper_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, 20000);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    EXPECT_NE(code, 3u) << "plat_exec_replace returned";

    ASSERT_TRUE(wait_for_file(helper.marker, 20000));
    EXPECT_EQ(read_file(helper.marker), "argc=1\n" + helper.program + "\n");
}

TEST(WindowsProcess, ArgumentsAreQuotedOnlyWhenTheyNeedIt)
{
    struct Case {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"C:\\tools\\zintra_reboot.exe", "C:\\tools\\zintra_reboot.exe"},
        {"C:\\Program Files\\zintra\\zintra_reboot.exe", "\"C:\\Program Files\\zintra\\zintra_reboot.exe\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "\"a\\\"b\""},           // an inner quote is escaped
        {"dir with space\\", "\"dir with space\\\\\""},  // a final backslash must not escape the closing quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},      // backslashes before a quote are doubled, plus one for the quote
        {"x\\y z", "\"x\\y z\""},          // backslashes elsewhere are literal
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat_quote_argument(c.argument), c.quoted) << c.argument;
}
