// zintra_gateway [--board LOCATION] [-v]: runs until it is ended from
// outside.  Like every failure of its start, a command line it cannot use
// ends it with status 1, the message on standard error.
#include "tools/gateway/gateway.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the command line into a GatewayOptions and hands it to gateway_run, which does not return.
// Arguments are taken from left to right, so the first of help, version or a wrong argument
// decides how the process ends, before any device or port is opened. The port list and greeting in
// the usage text repeat PORTS and GREETING in relay.cpp and must change with them.
const char USAGE[] =
    "usage: zintra_gateway [--board LOCATION] [-v]\n"
    "\n"
    "Relays a Zintra board whose program emulates a serial port over HID to TCP\n"
    "clients on 127.0.0.1, on the first free port of 28541, 4984, 18924, 16924,\n"
    "27183, 31091.  Every client first receives \"zintra_gateway\", then what the\n"
    "board sends; what a client sends goes to the board.  Only the user who runs\n"
    "the gateway may connect.  Runs until it is ended.\n"
    "\n"
    "  --board LOCATION   serve only the board at that USB location (as\n"
    "                     zintra_cli --list shows it) or device node\n"
    "  -v, --verbose      say on standard error which port it listens on, which\n"
    "                     board it serves and every client accepted or refused\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "\n"
    "Without --board it serves the first board that no other gateway serves.\n"
    "Exit status: 1 when it cannot start (or the command line is wrong).\n";

// Must not return: after the check for a missing location, main goes straight on to read
// argv[++i].
[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "zintra_gateway: %s\n%s", message.c_str(), USAGE);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    GatewayOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::printf("%s", USAGE);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("zintra_gateway %s\n", ZINTRA_VERSION);
            return 0;
        }
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "--board") == 0) {
            // An empty location is refused because device_scan takes an empty board to mean any
            // board. The next argument is taken as it stands, so "--board -v" names a board "-v"
            // and leaves verbose off.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error(std::string(arg) + " needs a location");
            options.board = argv[++i];
        } else if (std::strncmp(arg, "--board=", 8) == 0 && arg[8] != '\0') {
            // Skips the 8 characters of "--board=": "--board=1-2" gives "1-2". With nothing after
            // the sign, the argument ends up as unknown below. When --board is repeated, the last
            // one counts.
            options.board = arg + 8;
        } else {
            usage_error("unknown option or argument \"" + std::string(arg) + "\"");
        }
    }
    gateway_run(options);
}
