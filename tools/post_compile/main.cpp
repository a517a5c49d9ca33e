// zintra_post_compile: run by the IDE after every build.  Names the new HEX
// file to the Loader (starting the Loader when it is not running), makes
// sure automatic mode is on, and with "-reboot" becomes zintra_reboot, which
// sends the running board into its bootloader.
#include "platform/help_version.h"
#include "platform/process.h"
#include "remote/client.h"
#include "tools/post_compile/options.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int LOADER_START_TRIES = 20;
constexpr int LOADER_START_PAUSE_MS = 100;

[[noreturn]] void unknown_tools_directory(const RemoteClient& client)
{
    std::puts("Tools directory is unknown!\n");
    print_support_notice(client);
    std::printf("%s", POST_COMPILE_USAGE);
    finish(1);
}

std::string unquoted(const RemoteClient& client, const std::string& value)
{
    char* copy = unquote(value.c_str());
    if (!copy) {
        std::puts("zintra_post_compile: unable to allocated memory\n");
        print_support_notice(client);
        finish(1);
    }
    std::string result = copy;
    std::free(copy);
    return result;
}

// Starts the Loader from the tools directory and waits for it to listen.
void start_loader(RemoteClient& client, const std::string& tools)
{
    std::puts("Opening Zintra Loader...");
    std::fflush(stdout);
    if (tools.empty()) unknown_tools_directory(client);
    const std::string loader = tool_path(tools, "zintra");
    if (plat_start_detached(loader) != PLAT_OK) {
        std::printf("Could not start Zintra Loader application! (r=%d)\n", 1);
        std::printf("  attempted: %s\n", loader.c_str());
        finish(1);
    }
    for (int attempt = 0; attempt < LOADER_START_TRIES; attempt++) {
        if (find_loader(client)) return;
        if (client.error == ClientError::no_socket) finish(1);
        plat_sleep_ms(LOADER_START_PAUSE_MS);
    }
    print_loader_not_found();
    finish(1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (asks_help_or_version(argc, argv)) {
        answer_help_or_version(argc, argv, "zintra_post_compile", POST_COMPILE_HELP);
        return 0;
    }
    if (!winsock_start()) finish(1);
    RemoteClient client;
    if (!remote_client_start(client, POST_COMPILE_CLIENT)) finish(1);

    const PostCompileOptions options = parse_options(argc, argv);
    if (!options.has_file || !options.has_path) {
        std::printf("%s", POST_COMPILE_USAGE);
        finish(1);
    }
    const std::string directory = unquoted(client, options.path);
    const std::string file = unquoted(client, options.file);
    const std::string tools = options.has_tools ? unquoted(client, options.tools) : "";
    if (breaks_protocol_line(directory) || breaks_protocol_line(file)) {
        std::printf(
            "zintra_post_compile: a line feed in the directory or file name cannot be sent to the "
            "Zintra Loader\n");
        finish(1);
    }
    const std::string file_commands = file_command_text(directory, file);

    if (!find_loader(client)) {
        if (client.error == ClientError::no_socket) finish(1);
        start_loader(client, tools);
    }

    if (!check_loader_version(client)) finish(1);

    const int quick = client.profile->quick_reply_ms;
    if (!command_ok(client, comment_line().c_str(), quick)) {
        std::puts("Zintra Loader error responding to comment");
        finish(1);
    }
    // Both lines in one send; the two replies come in order.
    plat_tcp_send(client.connection, file_commands.data(), file_commands.size());
    if (!reply_ok(client, quick)) {
        std::printf("Zintra Loader could not find the directory %s\n", directory.c_str());
        finish(1);
    }
    // Sent once the Loader has read the file; "Ok, file unreadable" is no Ok.
    if (!reply_ok(client, quick)) {
        std::printf("Zintra Loader could not find the file %s\n", file.c_str());
        finish(1);
    }

    if (!read_status(client)) finish(1);
    if (!check_loader_ready(client)) finish(1);
    // A board waits in its bootloader and the reboot utility is to follow:
    // switching automatic mode on now would start programming it, and the
    // reboot utility would then find the Loader busy with this very upload.
    // It switches automatic mode on itself for a board that is online.
    const bool leave_auto_to_reboot = options.reboot && !tools.empty() && client.status.online;
    if (!client.status.auto_mode && !leave_auto_to_reboot && !switch_auto_mode_on(client)) finish(1);
    // The reboot utility makes a connection of its own; this one must not
    // live on in it (Windows would hand the socket down to it).
    hang_up(client);

    if (!options.reboot) finish(0);
    if (tools.empty()) unknown_tools_directory(client);
    // Whatever we printed must reach the IDE before this process becomes
    // the reboot utility, whose exit status the IDE then gets.
    std::fflush(stdout);
    plat_exec_replace(tool_path(tools, "zintra_reboot"));
    std::printf("Could not run zintra_reboot utility (r=%d)\n", 0);
    finish(1);
}
