/*
 * Turns the argument vector into a CliOptions in three steps: combined short options are split
 * into single ones, a loop then matches each argument against the known options, and conflict() at
 * last judges the finished set as a whole. The first problem met ends the parse, with its text in
 * the caller's error string. Values are checked where they are read, while rules that involve
 * several options wait for the end, so the order of options on the command line does not matter to
 * them.
 */
#include "tools/cli/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// A const object at namespace scope is local to its file by default; the extern declaration in
// options.h, included above, is what lets main link to this one.
const char* const USAGE_TEXT =
    "usage: zintra_cli [options] FILE\n"
    "       zintra_cli --watch [--count N] [options] FILE\n"
    "       zintra_cli --list\n"
    "\n"
    "Writes FILE to a Zintra board in bootloader mode and reboots it.  FILE is an\n"
    "Intel HEX file (an ELF file of the same name beside it is checked against the\n"
    "board and its EEPROM data is written), an ELF file, or - for HEX text on\n"
    "standard input.  Waits for a board unless --no-wait is given.\n"
    "\n"
    "  --list             list the boards in bootloader mode and the running boards\n"
    "  --board LOCATION   the board at that USB location (as --list shows it)\n"
    "  --serial NUMBER    the board with that USB serial number (as --list shows it)\n"
    "  --all              every board in bootloader mode, all at once\n"
    "  --count N          with --all: wait until N boards are there, write those N\n"
    "  --watch            write every board that enters its bootloader, until\n"
    "                     interrupted (or --count N boards are done)\n"
    "  --no-wait          fail at once when no board is in bootloader mode\n"
    "  --timeout SECONDS  stop waiting for a board after that long\n"
    "  --no-reboot        leave the board in its bootloader after writing\n"
    "  --reboot-first     ask the running boards in turn (with --all: every one) to\n"
    "                     enter their bootloader first, as zintra_reboot does\n"
    "  -y, --yes          write a file too large for the board (only what fits)\n"
    "  --dry-run          check the file against the board(s), write nothing\n"
    "  --json             one JSON object per event on standard output\n"
    "  -q, --quiet        print only errors\n"
    "  -v, --verbose      the log lines too (on standard error)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "Exit status: 0 every board written (and rebooted); 1 a board failed;\n"
    "2 usage; 3 file unreadable; 4 no board; 5 file built for another board;\n"
    "6 file too large without --yes; 7 board open in another program;\n"
    "128 + N ended by signal N (the block in flight finished first).\n";

namespace {

// Takes the whole text as a decimal number within low..high, or fails and leaves `out` as it was.
// "10" passes for 0 to 86400; "10s" fails because strtol stops at the "s", and "-1" fails on the
// range.
bool parse_number(const char* text, int low, int high, int* out)
{
    // Empty text has to be refused here: strtol would return 0 with `end` on the terminator, which
    // looks like a valid zero.
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would be taken for a failure.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The range is checked on the long, before the cast to int could cut anything off.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

// The one-letter options that take no value, which may be combined ("-vy").
bool is_short_flag(char letter)
{
    // strchr also finds the terminating NUL, so `letter` must not be '\0'; a character from within
    // an argv string is not. A letter added here also needs its branch in parse_options.
    return std::strchr("hqvy", letter) != nullptr;
}

// The arguments with combined one-letter options taken apart; false with
// the reason when a group holds a letter that is no such option.
bool split_short_options(int argc, const char* const* argv, std::vector<std::string>* out, std::string* error)
{
    // Once "--" has been seen nothing more is split, so a file named "-vy" can be given after it.
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") options_end = true;
        // The value of an option that takes one is left as it is ("--timeout -10").
        std::string before = i > 1 ? argv[i - 1] : "";
        bool value = before == "--board" || before == "--serial" || before == "--timeout" || before == "--count";
        // A group is a single dash with at least two letters: "-vy" is one, while "-v", "-" and
        // "--yes" pass through whole.
        bool group = !options_end && !value && arg.size() > 2 && arg[0] == '-' && arg[1] != '-';
        if (!group) {
            out->push_back(arg);
            continue;
        }
        // "-vy" becomes "-v" and "-y". "-vt" fails at the "t", which the message names together
        // with the group it stood in.
        for (size_t k = 1; k < arg.size(); k++) {
            if (!is_short_flag(arg[k])) {
                *error = "unknown option -" + std::string(1, arg[k]) + " (in " + arg + ")";
                return false;
            }
            out->push_back(std::string("-") + arg[k]);
        }
    }
    return true;
}

// The combinations that make no sense; "" when there is none.
std::string conflict(const CliOptions& o)
{
    // The checks run from top to bottom and the first that applies supplies the message, so a
    // command with several conflicts is told of one.
    if (o.all && !o.board.empty()) return "--all and --board exclude each other";
    if (o.all && !o.serial.empty()) return "--all and --serial exclude each other";
    if (!o.board.empty() && !o.serial.empty()) return "--board and --serial exclude each other";
    if (o.list) {
        if (!o.file.empty() || o.all || !o.board.empty() || !o.serial.empty() || o.reboot_first || o.watch ||
            o.count > 0 || o.dry_run)
            return "--list takes no file, --board, --serial, --all, --count, --watch, --dry-run or --reboot-first";
        // A listing is complete without a file, so it has to return before the check for one at
        // the end.
        return "";
    }
    if (o.watch) {
        if (o.all) return "--watch writes every board that arrives; --all does not combine with it";
        if (!o.wait) return "--watch waits for boards; --no-wait does not combine with it";
        if (o.reboot_first) return "--watch waits for boards; --reboot-first does not combine with it";
        if (o.dry_run) return "--watch and --dry-run exclude each other";
        if (!o.serial.empty()) return "--watch and --serial exclude each other";
        // The count is tested in the else branch because --watch takes one without --all.
        if (o.file == "-") return "--watch reads no standard input (give the file's name)";
    } else if (o.count > 0 && !o.all) {
        return "--count needs --watch or --all";
    }
    // Reached by every command but a listing: --watch and --dry-run need a file as well.
    if (o.file.empty()) return "no HEX file given";
    return "";
}

}  // namespace

bool parse_options(int argc, const char* const* argv, CliOptions* out, std::string* error)
{
    *out = CliOptions();
    std::vector<std::string> args;
    if (!split_short_options(argc, argv, &args, error)) return false;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i];
        // A lone "-" is a file name here, meaning standard input. An empty argument comes this way
        // too and leaves `file` empty, so it does not count as a file given.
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
        // Kept apart from the value itself, so that "--board=" is seen as an empty value and
        // refused, instead of taking the next argument.
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            // The split is at the first "=", so "--board=a=b" gives the value "a=b".
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Takes the value after "=", or else the next argument, even one that begins with a dash:
        // "--timeout -10" thus reaches the range check. Advancing the loop's own index keeps the
        // value from being read again as an option or a file.
        auto take_value = [&](std::string* into) {
            if (!has_value) {
                if (i + 1 >= args.size()) return false;
                value = args[++i];
            }
            *into = value;
            return true;
        };
        // `set` is false for the options that switch a default off, such as --no-wait. A value
        // given to a flag, as in "--all=yes", makes it fail and leads to the shared message below
        // the chain.
        auto flag = [&](bool* into, bool set) {
            if (has_value) return false;
            *into = set;
            return true;
        };
        bool ok;
        if (arg == "--") {
            // "--=x" is split like a long option and arrives here with a value, which is an error.
            ok = !has_value;
            options_end = true;
        } else if (arg == "--list") {
            ok = flag(&out->list, true);
        } else if (arg == "--all") {
            ok = flag(&out->all, true);
        } else if (arg == "--watch") {
            ok = flag(&out->watch, true);
        } else if (arg == "--no-wait") {
            ok = flag(&out->wait, false);
        } else if (arg == "--no-reboot") {
            ok = flag(&out->reboot, false);
        } else if (arg == "--reboot-first") {
            ok = flag(&out->reboot_first, true);
        } else if (arg == "--yes" || arg == "-y") {
            ok = flag(&out->yes, true);
        } else if (arg == "--dry-run") {
            ok = flag(&out->dry_run, true);
        } else if (arg == "--json") {
            ok = flag(&out->json, true);
        } else if (arg == "-q" || arg == "--quiet") {
            ok = flag(&out->quiet, true);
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
        } else if (arg == "--serial") {
            ok = take_value(&out->serial) && !out->serial.empty();
            if (!ok) {
                *error = "--serial needs a USB serial number, as --list shows it";
                return false;
            }
        } else if (arg == "--timeout") {
            std::string seconds;
            // 0 is allowed and equals the default, which is to wait without a limit.
            ok = take_value(&seconds) && parse_number(seconds.c_str(), 0, 86400, &out->timeout_s);
            if (!ok) {
                *error = "--timeout needs a number of seconds (0 to 86400)";
                return false;
            }
        } else if (arg == "--count") {
            std::string number;
            // The lowest count is 1 because 0 in CliOptions stands for no count given.
            ok = take_value(&number) && parse_number(number.c_str(), 1, 1000000, &out->count);
            if (!ok) {
                *error = "--count needs a number of boards (1 or more)";
                return false;
            }
        } else {
            *error = "unknown option " + args[i];
            return false;
        }
        // Options that need a value have returned with their own message by now, so a false `ok`
        // here can only mean a value where none belongs.
        if (!ok) {
            *error = "option " + arg + " takes no value";
            return false;
        }
    }
    // Help and version are answered even if the other options conflict or no file is given, but an
    // unknown option before or after them has already failed.
    if (out->help || out->version) return true;
    *error = conflict(*out);
    // conflict() returns an empty string for a sound command, so the emptiness of the message is
    // the result.
    return error->empty();
}
