// The Loader keeps names and log lines as 8-bit strings, as they came from
// the disk or a remote client; the toolkit's windows want a wxString.  How
// the bytes are read is the system's (platform/toolkit_text.h).
#pragma once

#include <string>

#include <wx/string.h>

#include "platform/toolkit_text.h"

inline wxString display_text(const char* text, size_t length)
{
    return plat_toolkit_text(text, length);
}

inline wxString display_text(const std::string& text)
{
    return display_text(text.data(), text.size());
}
