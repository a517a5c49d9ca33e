/*
 * Gives tests scratch folders and the file and path operations they need around them. The TempDir
 * constructor creates a folder under a new name, and the destructor empties and removes it, trying
 * again while file_exists still finds it. wait_for_file polls in the same way for a file to
 * appear.
 */
#include "test_support.h"

#include <cstdio>
#include <vector>

namespace {

// Works depth first, because RemoveDirectoryA removes only an empty folder. Failures go unreported
// here: the destructor looks whether the folder is gone.
void remove_tree(const std::string& dir)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            // Following ".." would climb out of the folder and delete its siblings.
            if (name == "." || name == "..") continue;
            std::string child = dir + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace

TempDir::TempDir(const std::string& name_part)
{
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof(base), base);
    std::string root = length > 0 && length < sizeof(base) ? std::string(base, length) : std::string(".\\");
    if (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    // Shared by all objects of the process; process 4120 would get "zintra-4120-1", then
    // "zintra-4120-2".
    static int serial = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string candidate =
            root + "\\" + name_part + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
        // Fails when the name exists, so a leftover folder is skipped, not reused. After 100
        // failures path_ stays empty.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    // A helper program the test started may still be on its way out and
    // hold its executable for a moment.
    for (int attempt = 0; attempt < 100 && file_exists(path_); attempt++) {
        remove_tree(path_);
        if (file_exists(path_)) Sleep(20);
    }
}

std::string program_dir()
{
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    std::string path(self, length < sizeof(self) ? length : 0);
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool file_exists(const std::string& path)
{
    // True for folders too, which the TempDir destructor relies on.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool copy_file(const std::string& from, const std::string& to)
{
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

bool wait_for_file(const std::string& path, int limit_ms)
{
    for (int waited = 0; waited <= limit_ms; waited += 20) {
        if (file_exists(path)) return true;
        Sleep(20);
    }
    return false;
}
