// Running one of the utilities as a Windows program under Wine, with its
// output collected.
#pragma once

#include <string>

#include "tests/support/wine_path.h"  // windows_path

struct RunResult {
    unsigned long status = 0xFFFFFFFF;
    std::string output;  // standard output and error, "\r\n" made "\n"
};

// Runs the program with the arguments (one command-line string) to its end,
// at most 60 s.
RunResult run_program(const std::string& program, const std::string& arguments);
