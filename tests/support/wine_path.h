// A Unix path as Windows programs under Wine see it: the Unix root is drive
// Z:, with backslashes.  A path that is not absolute (or empty) is left as
// it is.
#pragma once

#include <string>

inline std::string windows_path(const std::string& unix_path)
{
    if (unix_path.empty() || unix_path[0] != '/') return unix_path;
    std::string path = "Z:" + unix_path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}
