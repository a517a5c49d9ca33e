/*
 * Defines the two shared strings, empty until start-up fills them.
 */
#include "loader/current_file.h"

std::string current_directory;
std::string current_file_name;
