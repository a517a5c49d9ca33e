#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

std::FILE* plat_open_regular_file(const std::string& path, bool text)
{
    // Looked at before the open, so that no device is opened at all.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return nullptr;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe
    // or a device does, without waiting, and is turned away by its type.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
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
