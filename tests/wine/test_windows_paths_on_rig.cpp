// Files whose paths hold characters outside ASCII, as an IDE builds them
// under the user's name (C:\Users\Зоя\AppData\Local\Temp\...), and a path
// longer than the system's classic 260 characters, through each program
// that takes a path under Wine: zintra_cli.exe from its command line,
// zintra_post_compile.exe to the Windows Loader, and zintra.exe from its
// registry setting; each file is read, programmed on a virtual board and
// its name shown as it is.  scripts/test-windows runs this program under a
// Russian and an English locale (Wine's code page then is 1251 or 1252;
// the programs' manifest makes theirs UTF-8 in both).  This program has
// that manifest too, so that its own 8-bit calls speak UTF-8.
#include "tests/windows_loader/loader_run.h"
#include "tests/windows_loader/other_windows.h"
#include "tests/wine/rig_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int LIMIT_MS = 120000;  // bounds a failure only
constexpr int MENU_AUTO = 10006;

struct NameCase {
    const char* what;
    std::string folder;  // below the temporary folder, may hold separators
    std::string name;    // the file's name without ".hex"
};

std::vector<NameCase> name_cases()
{
    std::string deep;
    for (int part = 0; part < 5; part++)
        deep += std::string(part ? "\\" : "") + "folder" + std::to_string(part) + std::string(54, 'x');
    return {
        {"ASCII", "zintra-paths\\sketch", "sketch"},
        {"Latin-1 letter", "zintra-paths\\Zoë", "Zoë"},
        {"Latin-2 letter", "zintra-paths\\Šimon", "Šimon"},
        {"Cyrillic folder", "zintra-paths\\Зоя", "sketch"},
        {"Cyrillic name", "zintra-paths\\Зоя", "скетч"},
        {"a path of more than 300 characters", "zintra-paths\\" + deep, "sketch"},
    };
}

std::wstring wide(const std::string& utf8)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &text[0], length);
    return text;
}

// The 8-bit calls of Wine stop at 260 characters whatever the manifest, so
// this program makes the folders and the file with the wide ones.
bool make_file(const std::string& folder, const std::string& file, const std::string& text)
{
    std::wstring path = L"\\\\?\\" + wide(folder);
    for (size_t at = 7; (at = path.find(L'\\', at + 1)) != std::wstring::npos;)
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
    HANDLE out = CreateFileW((path + L"\\" + wide(file)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(out, text.data(), (DWORD)text.size(), &written, nullptr) && written == text.size();
    CloseHandle(out);
    return ok;
}

class PathsOnTheRig : public OnTheRig {
protected:
    void SetUp() override
    {
        OnTheRig::SetUp();
        if (IsSkipped()) return;
        const char* tools_folder = std::getenv("ZINTRA_ROAD_TOOLS");
        const char* cli_path = std::getenv("ZINTRA_CLI");
        if (!tools_folder || !cli_path) GTEST_SKIP() << "ZINTRA_ROAD_TOOLS and ZINTRA_CLI name the programs";
        tools = windows_path(tools_folder);
        cli = windows_path(cli_path);
        temp = temp_directory();
        output = temp + "zintra-paths.out";
        image = test_image();
        clear_loader_settings();
        const std::string locale = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
        std::printf("code page of this run: %u (the Unix locale: %s)\n", GetACP(), locale.c_str());
        // The run is the language it says: Wine takes it from the Unix locale.
        if (locale.rfind("ru_RU", 0) == 0) {
            EXPECT_EQ(GetUserDefaultLCID(), 0x0419u);
        }
        if (locale.rfind("en_US", 0) == 0) {
            EXPECT_EQ(GetUserDefaultLCID(), 0x0409u);
        }
    }
    void TearDown() override
    {
        loader.kill();
        clear_loader_settings();
        std::remove(output.c_str());
        OnTheRig::TearDown();
    }
    long run(const std::string& program, const std::string& arguments, std::string* printed)
    {
        Process process;
        DWORD status = 0;
        if (!process.start(program, arguments, output) || !process.wait(LIMIT_MS, &status)) return -1;
        *printed = console_output(output);
        return static_cast<long>(status);
    }
    std::string status_line(HWND frame) { return window_text(find_descendant(frame, "msctls_statusbar32")); }

    std::string tools, cli, temp, output;
    std::vector<uint8_t> image;
    Process loader;
};

bool shows(const std::string& status, const std::string& file)
{
    return status.rfind(file + ", ", 0) == 0 && status.size() > 6 &&
           status.compare(status.size() - 6, 6, "% used") == 0;
}

}  // namespace

TEST_F(PathsOnTheRig, ZintraCliReadsAndProgramsEveryPath)
{
    int id = 0;
    ASSERT_FALSE(add_listed("kilo", &id).empty());
    int written = 0;
    for (const NameCase& c : name_cases()) {
        SCOPED_TRACE(c.what);
        const std::string folder = temp + c.folder;
        ASSERT_TRUE(make_file(folder, c.name + ".hex", hex_file_text(image)));
        std::string printed;
        const std::string path = folder + "\\" + c.name + ".hex";
        EXPECT_EQ(run(cli, "--no-wait --no-reboot \"" + path + "\"", &printed), 0) << path.size() << " " << printed;
        if (!HasFailure()) written++;
        EXPECT_EQ(compare_flash(id, image, 1024, written), "");
    }
}

TEST_F(PathsOnTheRig, TheLoaderReadsShowsAndProgramsEveryPathFromItsSettingsAndFromPostCompile)
{
    for (const NameCase& c : name_cases()) {
        SCOPED_TRACE(c.what);
        const std::string folder = temp + c.folder;
        const std::string file = c.name + ".hex";
        ASSERT_TRUE(make_file(folder, file, hex_file_text(image)));

        // From the registry, as the last session left it.
        set_loader_setting("dir", folder + "\\");
        set_loader_setting("file", file);
        ASSERT_TRUE(loader.start(tools + "\\zintra.exe"));
        HWND frame = nullptr;
        ASSERT_TRUE(
            wait_until([&] { return (frame = find_top_window(loader.id(), "Zintra", true)) != nullptr; }, LIMIT_MS));
        std::string status;
        EXPECT_TRUE(wait_until([&] { return shows(status = status_line(frame), file); }, LIMIT_MS))
            << "status line: " << status;
        ASSERT_TRUE(
            wait_until([&] { return contains(log_text(loader.id()), "Listening for remote control"); }, LIMIT_MS));

        // Named by the IDE's hand-over, from its command line.  The Loader
        // stores a name it was handed only when it could read the file.
        set_loader_setting("file", "-");
        PostMessageA(frame, WM_COMMAND, MAKEWPARAM(MENU_AUTO, 0), 0);  // automatic mode on (the file is readable)
        std::string printed;
        EXPECT_EQ(
            run(tools + "\\zintra_post_compile.exe", "\"-path=" + folder + "\" \"-file=" + c.name + "\"", &printed), 0)
            << printed;
        EXPECT_TRUE(wait_until([&] { return shows(status = status_line(frame), file); }, LIMIT_MS))
            << "status line: " << status;
        EXPECT_EQ(loader_setting("file"), file) << "the hand-over's file was not taken";

        // The board that comes is programmed from that file.
        int id = 0;
        ASSERT_FALSE(add_listed("kilo", &id).empty());
        EXPECT_TRUE(wait_until([&] { return rig::mode(id) == "running"; }, LIMIT_MS)) << rig::mode(id);
        EXPECT_EQ(compare_flash(id, image, 1024), "");
        ASSERT_TRUE(rig::remove(id));
        ASSERT_TRUE(rig::wait_until_unlisted(id));
        PostMessageA(frame, WM_CLOSE, 0, 0);
        EXPECT_TRUE(loader.wait(30000));
        loader.kill();
    }
}
