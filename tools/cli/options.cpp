#include "tools/cli/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* const USAGE_TEXT =
    "usage: zintra_cli [options] FILE.hex\n"
    "       zintra_cli --list\n"
    "\n"
    "Writes FILE.hex to a Zintra board in bootloader mode and reboots it.  Waits\n"
    "for a board unless --no-wait is given.  An ELF file of the same name beside\n"
    "the HEX file is checked against the board and its EEPROM data is written.\n"
    "\n"
    "  --list             list the boards in bootloader mode and the running boards\n"
    "  --board LOCATION   the board at that USB location (as --list shows it)\n"
    "  --all              every board in bootloader mode, all at once\n"
    "  --no-wait          fail at once when no board is in bootloader mode\n"
    "  --timeout SECONDS  stop waiting for a board after that long\n"
    "  --no-reboot        leave the board in its bootloader after writing\n"
    "  --reboot-first     ask a running board (with --all: every one) to enter its\n"
    "                     bootloader first, as zintra_reboot does\n"
    "  --yes              write a file too large for the board (only what fits)\n"
    "  --json             one JSON object per event on standard output\n"
    "  -v, --verbose      the log lines too (on standard error)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "Exit status: 0 every board written (and rebooted); 1 a board failed;\n"
    "2 usage; 3 file unreadable; 4 no board; 5 file built for another board;\n"
    "6 file too large without --yes; 7 board open in another program.\n";

namespace {

bool parse_seconds(const char* text, int* out)
{
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 86400) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

bool parse_options(int argc, const char* const* argv, CliOptions* out, std::string* error)
{
    *out = CliOptions();
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!out->file.empty()) {
                *error = "only one file may be given (\"" + out->file + "\" and \"" + arg + "\")";
                return false;
            }
            out->file = arg;
            continue;
        }
        // "--board=1-3" as well as "--board 1-3".
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto take_value = [&](std::string* into) {
            if (!has_value) {
                if (i + 1 >= argc) return false;
                value = argv[++i];
            }
            *into = value;
            return true;
        };
        auto flag = [&](bool* into, bool set) {
            if (has_value) return false;
            *into = set;
            return true;
        };
        bool ok;
        if (arg == "--") {
            ok = !has_value;
            options_end = true;
        } else if (arg == "--list") {
            ok = flag(&out->list, true);
        } else if (arg == "--all") {
            ok = flag(&out->all, true);
        } else if (arg == "--no-wait") {
            ok = flag(&out->wait, false);
        } else if (arg == "--no-reboot") {
            ok = flag(&out->reboot, false);
        } else if (arg == "--reboot-first") {
            ok = flag(&out->reboot_first, true);
        } else if (arg == "--yes" || arg == "-y") {
            ok = flag(&out->yes, true);
        } else if (arg == "--json") {
            ok = flag(&out->json, true);
        } else if (arg == "-v" || arg == "--verbose") {
            ok = flag(&out->verbose, true);
        } else if (arg == "-h" || arg == "--help") {
            ok = flag(&out->help, true);
        } else if (arg == "--version") {
            ok = flag(&out->version, true);
        } else if (arg == "--board") {
            ok = take_value(&out->board) && !out->board.empty();
            if (!ok) {
                *error = "--board needs a USB location, as --list shows it";
                return false;
            }
        } else if (arg == "--timeout") {
            std::string seconds;
            ok = take_value(&seconds) && parse_seconds(seconds.c_str(), &out->timeout_s);
            if (!ok) {
                *error = "--timeout needs a number of seconds (0 to 86400)";
                return false;
            }
        } else {
            *error = "unknown option " + std::string(argv[i]);
            return false;
        }
        if (!ok) {
            *error = "option " + arg + " takes no value";
            return false;
        }
    }
    if (out->help || out->version) return true;
    if (out->all && !out->board.empty()) {
        *error = "--all and --board exclude each other";
        return false;
    }
    if (out->list) {
        if (!out->file.empty() || out->all || !out->board.empty() || out->reboot_first) {
            *error = "--list takes no file, --board, --all or --reboot-first";
            return false;
        }
        return true;
    }
    if (out->file.empty()) {
        *error = "no HEX file given";
        return false;
    }
    return true;
}
