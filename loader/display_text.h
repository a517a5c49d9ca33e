// The Loader keeps names and log lines as 8-bit strings, as they came from
// the disk or a remote client; the toolkit's windows want a wxString.
#pragma once

#include <string>

#include <wx/string.h>

// UTF-8 when the bytes are UTF-8, otherwise byte by byte as Latin-1, so that
// a name in another encoding is still shown instead of an empty text.
inline wxString display_text(const char* text, size_t length)
{
    wxString converted = wxString::FromUTF8(text, length);
    if (converted.empty() && length > 0) converted = wxString(text, wxConvISO8859_1, length);
    return converted;
}

inline wxString display_text(const std::string& text)
{
    return display_text(text.data(), text.size());
}
