// What Explorer and the system read from each program before it runs: its
// version information, its icon and its manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace {

// What resources_of could read from one program. A part that is absent stays empty or false, so
// the test's expectations fail on it instead of crashing.
struct Resources {
    std::string manifest;
    bool icon = false;
    std::string description, original_name, version;
};

// Looks a name up in the string table for U.S. English in Unicode (0409, 04B0); a table under
// another language gives "". The value points into the block, so it is copied out.
std::string version_value(const std::vector<char>& block, const char* name)
{
    char* value = nullptr;
    UINT length = 0;
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return "";
    // The length counts the closing null: "1.21" is reported as 5 and copied as 4 characters.
    return std::string(value, length > 0 ? length - 1 : 0);
}

// Called for each icon group found. One is enough, so it sets the flag whose address came through
// the LONG_PTR and returns FALSE to stop the enumeration.
BOOL CALLBACK note_icon(HMODULE, LPCSTR, LPSTR, LONG_PTR found)
{
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

// Reads the manifest and icon from the module mapped as data, which runs none of its code, and the
// version strings through the separate version functions, which take the path.
Resources resources_of(const std::string& program)
{
    Resources r;
    HMODULE module =
        LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) return r;
    HRSRC manifest = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
    if (manifest) {
        HGLOBAL data = LoadResource(module, manifest);
        const char* text = data ? static_cast<const char*>(LockResource(data)) : nullptr;
        // Resource data has no closing null, so its size comes from SizeofResource. The copy must
        // be made before FreeLibrary unmaps the text.
        if (text) r.manifest.assign(text, SizeofResource(module, manifest));
    }
    EnumResourceNamesA(module, MAKEINTRESOURCEA(14), note_icon, reinterpret_cast<LONG_PTR>(&r.icon));  // RT_GROUP_ICON
    FreeLibrary(module);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(program.c_str(), &ignored);
    if (size > 0) {
        std::vector<char> block(size);
        if (GetFileVersionInfoA(program.c_str(), 0, size, block.data())) {
            r.description = version_value(block, "FileDescription");
            r.original_name = version_value(block, "OriginalFilename");
            r.version = version_value(block, "FileVersion");
        }
    }
    return r;
}

}  // namespace

TEST(ProgramResources, EveryProgramHasItsVersionIconAndManifest)
{
    struct Case {
        const char* path;
        const char* file;
        // True for the program expected to have the manifest entries of a window; the others must
        // lack them.
        bool window;
    } cases[] = {
        {ZINTRA_POST_COMPILE_PATH, "zintra_post_compile.exe", false},
        {ZINTRA_REBOOT_PATH, "zintra_reboot.exe", false},
        {ZINTRA_CLI_PATH, "zintra_cli.exe", false},
        {ZINTRA_GATEWAY_PATH, "zintra_gateway.exe", false},
        {ZINTRA_LOADER_PATH, "zintra.exe", true},
    };
    for (const Case& c : cases) {
        if (!*c.path) continue;  // a build without the Loader
        SCOPED_TRACE(c.file);
        const Resources r = resources_of(windows_path(c.path));
        EXPECT_EQ(r.original_name, c.file);
        EXPECT_EQ(r.version, ZINTRA_VERSION);
        EXPECT_NE(r.description.find("Zintra"), std::string::npos) << r.description;
        EXPECT_TRUE(r.icon);
        // Every 8-bit string UTF-8, long paths, the systems it was made for.
        EXPECT_NE(r.manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << r.manifest;
        EXPECT_NE(r.manifest.find(">true</longPathAware>"), std::string::npos) << r.manifest;
        EXPECT_NE(r.manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
        EXPECT_NE(r.manifest.find("level=\"asInvoker\""), std::string::npos);
        // Only the window follows the screen's DPI, and needs the common
        // controls of version 6.
        EXPECT_EQ(r.manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>") != std::string::npos, c.window);
        EXPECT_EQ(r.manifest.find("Microsoft.Windows.Common-Controls") != std::string::npos, c.window);
    }
}
