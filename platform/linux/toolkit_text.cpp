// Toolkit text seam on Linux: UTF-8, and the toolkit's file-name conversion.
#include "platform/toolkit_text.h"

#include <wx/strconv.h>

wxString plat_toolkit_text(const char* bytes, size_t length)
{
    // Names in another encoding are still shown instead of an empty text.
    wxString converted = wxString::FromUTF8(bytes, length);
    if (converted.empty() && length > 0) converted = wxString(bytes, wxConvISO8859_1, length);
    return converted;
}

std::string plat_toolkit_path_bytes(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.mb_str(*wxConvFileName);
    if (bytes.length() == 0 && !text.empty()) return text.utf8_string();
    return std::string(bytes.data(), bytes.length());
}
