// The command line of zintra_cli.
#pragma once

#include <string>

struct CliOptions {
    std::string file;           // the HEX (or ELF) file to write; "-": standard input
    std::string board;          // --board: a USB location (or node) to pick
    std::string serial;         // --serial: a board's USB serial number
    bool list = false;          // --list
    bool all = false;           // --all
    bool watch = false;         // --watch
    int count = 0;              // --count: boards to write (--watch), or to wait for (--all); 0: no count
    bool wait = true;           // --no-wait clears it
    int timeout_s = 0;          // --timeout: give up waiting after this long; 0: wait for ever
    bool reboot = true;         // --no-reboot clears it
    bool reboot_first = false;  // --reboot-first
    bool yes = false;           // --yes
    bool dry_run = false;       // --dry-run
    bool json = false;          // --json
    bool verbose = false;       // -v
    bool quiet = false;         // -q
    bool help = false;          // -h, --help
    bool version = false;       // --version
};

// Fills `out` from the arguments; false with the reason in `error` when they
// do not make a command.
bool parse_options(int argc, const char* const* argv, CliOptions* out, std::string* error);

extern const char* const USAGE_TEXT;
