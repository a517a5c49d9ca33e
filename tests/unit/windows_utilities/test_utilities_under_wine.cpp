#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The build's path as Wine shows it (the Unix root is drive Z:).
std::string windows_path(std::string path)
{
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

struct RunResult {
    DWORD status = 0xFFFFFFFF;
    std::string output;  // with the line ends as the C runtime wrote them, "\r\n" made "\n"
};

RunResult run_program(const std::string& program, const std::string& arguments)
{
    RunResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION process = {};
    std::string line = "\"" + program + "\" " + arguments;
    BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    if (started) {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) result.output.append(buffer, n);
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read_end);
    std::string plain;
    for (size_t i = 0; i < result.output.size(); i++) {
        if (result.output[i] == '\r' && i + 1 < result.output.size() && result.output[i + 1] == '\n') continue;
        plain += result.output[i];
    }
    result.output = plain;
    return result;
}

const std::string POST_COMPILE = windows_path(ZINTRA_POST_COMPILE_PATH);
const std::string REBOOT = windows_path(ZINTRA_REBOOT_PATH);

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(UtilitiesUnderWine, PostCompileWithoutFileOrPathPrintsTheUsage)
{
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(starts_with(r.output, "\nzintra_post_compile - inform the Zintra Loader of freshly compiled code\n\nUsage:\n"))
        << r.output;
}

TEST(UtilitiesUnderWine, PostCompileWithoutALoaderNeedsTheToolsFolder)
{
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build -file=sketch");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(starts_with(r.output, "Opening Zintra Loader...\nTools directory is unknown!\n\nThis error should never "
                                      "happen (when using Arduino).  Please report this to "))
        << r.output;
}

TEST(UtilitiesUnderWine, PostCompileReportsALoaderItCannotStart)
{
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    std::string tools = std::string(temp) + "zintra-no-loader";
    CreateDirectoryA(tools.c_str(), nullptr);
    RunResult r = run_program(POST_COMPILE, "-path=C:\\build -file=sketch \"-tools=" + tools + "\"");
    RemoveDirectoryA(tools.c_str());
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.output, "Opening Zintra Loader...\nCould not start Zintra Loader application! (r=1)\n  attempted: " + tools +
                            "\\zintra.exe\n");
}

TEST(UtilitiesUnderWine, RebootWithoutALoaderTriesEveryPort)
{
    RunResult r = run_program(REBOOT, "-v");
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(starts_with(r.output, "zintra_reboot, verbose mode\n")) << r.output;
    for (const char* port : {"3149", "25981", "6837", "4782", "5293", "13752"})
        EXPECT_NE(r.output.find(std::string("trying port ") + port + "\n"), std::string::npos) << r.output;
    const std::string last = "Unable find Zintra Loader.  Is the Zintra Loader application running?\n";
    ASSERT_GE(r.output.size(), last.size());
    EXPECT_EQ(r.output.substr(r.output.size() - last.size()), last) << r.output;
}

}  // namespace
