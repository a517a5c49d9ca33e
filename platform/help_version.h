// -h, --help and --version: every program answers them before it looks at
// anything else, so that asking for its usage touches no board, no Loader
// and no display.
#pragma once

// The project's version, as "--version" prints it ("1.21").
extern const char* const zintra_version;

// Whether one of the arguments (after the program's name) is exactly "-h",
// "--help" or "--version".
bool asks_help_or_version(int argc, const char* const* argv);

// Prints `usage` for "-h" and "--help", or "<name> <version>" for
// "--version", whichever comes first, on standard output, and flushes it.
void answer_help_or_version(int argc, const char* const* argv, const char* name, const char* usage);
