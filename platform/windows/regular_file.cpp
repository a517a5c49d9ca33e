// Regular-file seam on Windows.  The 8-bit path is turned into UTF-16 with
// the code page of the 8-bit functions, the one the command line's
// arguments come in (UTF-8 under the programs' manifest), and the wide
// functions open it: a path of 260 characters or more is given the "\\?\"
// form, which has no such limit.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace {

// The path as the wide functions take it; false when the bytes are no text
// in that code page (a name that would otherwise open another file).
bool wide_path(const std::string& path, std::wstring* wide)
{
    wide->clear();
    if (path.empty() || path.size() > 0x7FFF) return false;
    int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), (int)path.size(), nullptr, 0);
    if (length <= 0) return false;
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), (int)path.size(), &text[0], length);
    // Below the classic limit (less the room a directory keeps for a file
    // name) the path goes as it is, relative or not.
    if (text.size() < MAX_PATH - 12 || text.compare(0, 4, L"\\\\?\\") == 0) {
        *wide = text;
        return true;
    }
    // "\\?\" turns off the system's own clean-up of the path: it is made
    // absolute and clean here ("..", ".", "/" resolved) first.
    DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (size == 0) return false;
    std::wstring full(size, L'\0');
    DWORD written = GetFullPathNameW(text.c_str(), size, &full[0], nullptr);
    if (written == 0 || written >= size) return false;
    full.resize(written);
    if (full.compare(0, 2, L"\\\\") == 0)
        *wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    else
        *wide = L"\\\\?\\" + full;
    return true;
}

bool attributes_of(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data, DWORD* error)
{
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, data)) return true;
    *error = GetLastError();
    return false;
}

// The file the path names, opened with that access, when it is a file on a
// disk; INVALID_HANDLE_VALUE for anything else.
HANDLE open_disk_file(const std::string& path, DWORD access)
{
    // Looked at before the open, so that no device is opened at all.
    std::wstring wide;
    if (!wide_path(path, &wide)) return INVALID_HANDLE_VALUE;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return INVALID_HANDLE_VALUE;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe
    // or a device does, without waiting, and is turned away by its type.
    // Shared every way: a compiler that holds the file open for writing
    // does not keep it from being looked at.
    HANDLE handle = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

std::FILE* plat_open_regular_file(const std::string& path, bool text)
{
    HANDLE handle = open_disk_file(path, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // The C library's own stream over the handle, so that text mode reads
    // exactly as fopen's would.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, text ? "r" : "rb");
    if (stream == nullptr) _close(fd);  // closes the handle too
    return stream;
}

std::FILE* plat_stdin_binary()
{
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

bool plat_regular_file_stamp(const std::string& path, RegularFileStamp* out)
{
    // Attributes only: no read access is needed.
    HANDLE handle = open_disk_file(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok) return false;
    // FILETIME counts 100 ns from 1601-01-01.
    constexpr int64_t FILETIME_AT_1970 = 116444736000000000LL;
    const int64_t written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 info.ftLastWriteTime.dwLowDateTime);
    out->volume = info.dwVolumeSerialNumber;
    out->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out->modified_ns = (written - FILETIME_AT_1970) * 100;
    return true;
}

plat_file_state plat_file_state_of(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    DWORD error = 0;
    if (attributes_of(path, &data, &error)) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return PLAT_FILE_DIRECTORY;
        return data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE ? PLAT_FILE_NOT_REGULAR : PLAT_FILE_REGULAR;
    }
    switch (error) {
    case ERROR_ACCESS_DENIED: return PLAT_FILE_NO_ACCESS;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME: return PLAT_FILE_BAD_NAME;
    case ERROR_DIRECTORY:  // a part of the path is a file
        return PLAT_FILE_NOT_REGULAR;
    default: return PLAT_FILE_MISSING;
    }
}
