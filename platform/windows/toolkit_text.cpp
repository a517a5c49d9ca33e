// Toolkit text seam on Windows: the code page of the 8-bit functions
// (CP_ACP), UTF-8 under the programs' manifest.  The toolkit's own
// conversions are not used: its file-name conversion tries UTF-8 and the C
// library's locale, neither of which is that code page on an older Windows.
#include "platform/toolkit_text.h"

#include <windows.h>

#include <vector>

wxString plat_toolkit_text(const char* bytes, size_t length)
{
    if (length == 0) return wxString();
    int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, (int)length, nullptr, 0);
    if (size <= 0)  // no text in that code page: shown byte by byte rather than not at all
        return wxString(bytes, wxConvISO8859_1, length);
    std::vector<wchar_t> wide(static_cast<size_t>(size));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, (int)length, wide.data(), size);
    return wxString(wide.data(), wide.size());
}

std::string plat_toolkit_path_bytes(const wxString& text)
{
    const std::wstring wide = text.ToStdWstring();
    if (wide.empty()) return "";
    // A character the code page lacks (only where the manifest's UTF-8 is not
    // honoured) becomes no byte string at all: the open then fails and the
    // name shows as unreadable, instead of another file being opened.
    BOOL lost = FALSE;
    BOOL* lost_flag = GetACP() == CP_UTF8 ? nullptr : &lost;  // UTF-8 takes no such flag
    int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, lost_flag);
    if (size <= 0 || lost) return "";
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), &bytes[0], size, nullptr, nullptr);
    return bytes;
}
