// Toolkit text seam: between the 8-bit strings the Loader keeps (paths and
// names as the system and remote clients give them, log lines) and the
// toolkit's text.
//
// Linux: the bytes are the file system's; they are shown as UTF-8 when they
// are UTF-8, else byte by byte as Latin-1, and a name the toolkit gives back
// turns into bytes through its file-name conversion (which keeps bytes that
// are not UTF-8 as private-use characters and gives them back).
// Windows: every 8-bit string is in the code page of the system's 8-bit
// functions, UTF-8 under the programs' manifest (Windows 10 1903 and later),
// the one the system's CreateFileA and the command line use too; both ways
// go through that code page.
//
// Only programs that link the toolkit use this seam (the Loader and its GUI
// tests).
#pragma once

#include <cstddef>
#include <string>

#include <wx/string.h>

// The text to show for `length` bytes; never empty for bytes that are not.
wxString plat_toolkit_text(const char* bytes, size_t length);

// The bytes of a path or name that the toolkit gives (a file dialog, a
// drop), as the system's file functions take them.
std::string plat_toolkit_path_bytes(const wxString& text);
