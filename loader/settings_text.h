// Names in the settings are bytes, as the disk and remote clients give them;
// the toolkit's configuration backends (a UTF-8 file, the registry) hold
// Unicode text.  These two turn one into the other without loss.
//
// Text that is UTF-8 is stored as it is, so settings written before stay
// readable and a plain name is seen in the file as the user wrote it.  A
// byte that is not part of UTF-8 is written as SETTINGS_ESCAPE followed by
// its value in two upper-case hexadecimal digits.  SETTINGS_ESCAPE is
// U+FDD0, one of the code points Unicode keeps for a program's internal use
// and that no text is meant to hold; should a name hold it all the same, its
// first byte is escaped too, so every stored text reads back as the bytes
// it came from.
#pragma once

#include <string>

// U+FDD0 in UTF-8.
constexpr char SETTINGS_ESCAPE[] = "\xEF\xB7\x90";

// Valid UTF-8 for any bytes.
std::string settings_text_from_bytes(const std::string& bytes);

// The bytes a stored text stands for; the inverse of the above.
std::string settings_bytes_from_text(const std::string& text);
