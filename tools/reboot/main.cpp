// zintra_reboot: makes a board that runs a user program restart into its
// bootloader, and waits until the Loader (in automatic mode) has seen a
// board come online.  Run by zintra_post_compile, or by hand.
#include "platform/help_version.h"
#include "platform/process.h"
#include "platform/verbose_log.h"
#include "remote/client.h"
#include "tools/reboot/reboot_request.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int POLL_PAUSE_MS = 100;
// Polls after a request before the next candidate is asked, and after the
// last candidate before giving up.
constexpr int POLLS_PER_CANDIDATE = 40;
constexpr int POLLS_AFTER_LAST = 49;

void print_verbose(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Asks the candidates in turn until the Loader counts a board more online
// than when we started.
[[noreturn]] void reboot_until_online(RemoteClient& client)
{
    const unsigned base_count = client.status.online_count;
    int retry = 0;
    for (;;) {
        if (retry == 0) do_reset();
        if (!read_status(client)) finish(1);
        verbose_log("status read, retry %d\n", retry);
        if (client.status.online_count > base_count) {
            verbose_log("Success\n");
            finish(0);
        }
        plat_sleep_ms(POLL_PAUSE_MS);
        retry++;
        if (retry <= POLLS_PER_CANDIDATE) continue;
        if (candidates_remain()) {
            retry = 0;
            continue;
        }
        if (retry <= POLLS_AFTER_LAST) continue;
        std::puts("Zintra did not respond to a USB-based request to automatically reboot.");
        std::puts("Please press the PROGRAM MODE BUTTON on your Zintra to upload your sketch.");
        finish(0);
    }
}

const char* const REBOOT_HELP =
    "\n"
    "zintra_reboot - send a Zintra board that runs a program into its bootloader\n"
    "\n"
    "Usage:\n"
    "   zintra_reboot [-v]\n"
    "   zintra_reboot -h | --help | --version\n"
    "\n"
    "       -v - show each step (only as the first argument)\n"
    "\n"
    "Asks the running boards in turn (USB serial ports at 134 baud, HID\n"
    "interfaces by a feature report) until the running Zintra Loader, in\n"
    "automatic mode, reports a board in bootloader mode, and the Loader then\n"
    "programs it.  When no board answers it asks you to press the board's\n"
    "button.  Exit status 0 when the Loader has the board or the button was\n"
    "asked for, 1 on any error.\n"
    "\n";

}  // namespace

int main(int argc, char** argv)
{
    if (asks_help_or_version(argc, argv)) {
        answer_help_or_version(argc, argv, "zintra_reboot", REBOOT_HELP);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::puts("zintra_reboot, verbose mode");
        verbose_log_set_sink(print_verbose);
    }
    // The boards are looked at before the Loader is: once it is in
    // automatic mode a board that enters its bootloader is programmed.
    find_serial_ports();
    find_hid_devices();

    if (!winsock_start()) finish(1);
    RemoteClient client;
    if (!remote_client_start(client, REBOOT_CLIENT)) finish(1);
    if (!find_loader(client)) {
        if (client.error != ClientError::no_socket) print_loader_not_found();
        finish(1);
    }
    verbose_log("found Zintra Loader, version %d.%02d\n", client.version.major, client.version.minor);
    if (!check_loader_version(client)) finish(1);

    if (!read_status(client)) finish(1);
    if (!check_loader_ready(client)) finish(1);

    if (client.status.online) {
        // The board is in its bootloader already.  Only switching automatic
        // mode on makes the Loader program a board that is online.
        if (client.status.auto_mode) {
            verbose_log("send: auto:off\n");
            if (!command_ok(client, "auto:off\n", client.profile->quick_reply_ms)) {
                std::printf("Unable to shut off Zintra Loader auto mode.  ");
                print_support_notice(client);
                finish(1);
            }
        }
        finish(switch_auto_mode_on(client) ? 0 : 1);
    }

    if (!client.status.auto_mode && !switch_auto_mode_on(client)) finish(1);
    reboot_until_online(client);
}
