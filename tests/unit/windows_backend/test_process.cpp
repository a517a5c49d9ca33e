#include "platform/process.h"
#include "platform/windows/quote_argument.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

std::string helper_path()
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

}  // namespace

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

namespace {

// Runs "helper exec TARGET" with its standard output and error in a file;
// the exit status, or 99 when it did not end in time.
DWORD run_exec(const std::string& target, const std::string& output)
{
    std::string command = plat_quote_argument(helper_path()) + " exec " + plat_quote_argument(target);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 98;
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessA(helper_path().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    CloseHandle(out);
    if (!started) return 97;
    CloseHandle(process.hThread);
    DWORD code = 99;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace

// The replacement must see its own path as its one argument even when the
// path holds spaces.  The helper itself does the replacing (a test program
// that replaced itself would end the test run).
TEST(WindowsProcess, ExecReplacesWithTheProgramAndItsPathAsOnlyArgument)
{
    HelperCopy helper;
    ASSERT_TRUE(helper.make()) << helper_path();
    EXPECT_EQ(run_exec(helper.program, helper.dir.file("out.txt")), 0u);
    ASSERT_TRUE(file_exists(helper.marker)) << "the program did not run before the exec ended";
    EXPECT_EQ(read_file(helper.marker), "argc=1\n" + helper.program + "\n");
}

// Whoever waits for the process that replaced itself (the IDE waits for
// zintra_post_compile) gets the replacement's exit status once it has
// ended, and the replacement's output follows the replaced process's on the
// same handles.
TEST(WindowsProcess, ExecEndsWithTheStatusOfTheProgramAfterItsOutput)
{
    for (int status : {0, 1, 7}) {
        SCOPED_TRACE(status);
        HelperCopy helper;
        ASSERT_TRUE(helper.make()) << helper_path();
        FILE* wanted = std::fopen((helper.program + ".status").c_str(), "wb");
        ASSERT_NE(wanted, nullptr);
        std::fprintf(wanted, "%d\n", status);
        std::fclose(wanted);
        const std::string output = helper.dir.file("out.txt");
        EXPECT_EQ(run_exec(helper.program, output), static_cast<DWORD>(status));
        EXPECT_TRUE(file_exists(helper.marker)) << "the program had not run when the exec ended";
        EXPECT_EQ(read_file(output), "before exec\r\nhelper ran\r\n");
    }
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
        {"a\"b", "\"a\\\"b\""},                          // an inner quote is escaped
        {"dir with space\\", "\"dir with space\\\\\""},  // a final backslash must not escape the closing quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // backslashes before a quote are doubled, plus one for the quote
        {"x\\y z", "\"x\\y z\""},            // backslashes elsewhere are literal
    };
    for (const Case& c : cases) EXPECT_EQ(plat_quote_argument(c.argument), c.quoted) << c.argument;
}
