// The command line of zintra_cli.
#pragma once

#include <string>

struct CliOptions {
    std::string file;          // the HEX file to write
    std::string board;         // --board: a USB location (or node) to pick
    bool list = false;         // --list
    bool all = false;          // --all
    bool wait = true;          // --no-wait clears it
    int timeout_s = 0;         // --timeout: give up waiting after this long; 0: wait for ever
    bool reboot = true;        // --no-reboot clears it
    bool reboot_first = false; // --reboot-first
    bool yes = false;          // --yes
    bool json = false;         // --json
    bool verbose = false;      // -v
    bool help = false;         // -h, --help
    bool version = false;      // --version
};

// Fills `out` from the arguments; false with the reason in `error` when they
// do not make a command.
bool parse_options(int argc, const char* const* argv, CliOptions* out, std::string* error);

extern const char* const USAGE_TEXT;
