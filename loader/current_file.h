// The current HEX file: a directory that ends with its separator (or is
// empty) and a bare file name.  The path is the plain concatenation.
#pragma once

#include <string>

extern std::string current_directory;
extern std::string current_file_name;

inline std::string current_file_path()
{
    return current_directory + current_file_name;
}
