#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// The file the path names, opened with that access, when it is a file on a
// disk; INVALID_HANDLE_VALUE for anything else.
HANDLE open_disk_file(const std::string& path, DWORD access)
{
    // Looked at before the open, so that no device is opened at all.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return INVALID_HANDLE_VALUE;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe
    // or a device does, without waiting, and is turned away by its type.
    // Shared every way: a compiler that holds the file open for writing
    // does not keep it from being looked at.
    HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
