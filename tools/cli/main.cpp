// zintra_cli: writes a HEX file to Zintra boards in bootloader mode from the
// command line, one board, every board at once or every board that
// arrives, with the Loader's checks and its operation core.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bootloader/hid_access.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "tools/cli/board_job.h"
#include "tools/cli/boards.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/input.h"
#include "tools/cli/options.h"
#include "tools/cli/report.h"
#include "tools/cli/selection.h"
#include "tools/cli/watch.h"
#include "tools/reboot/reboot_request.h"

namespace {

int list_boards()
{
    std::vector<BoardFacts> boards;
    if (!find_bootloader_boards(&boards)) {
        report_error("", "the system's list of HID devices cannot be had");
        return EXIT_FAILED;
    }
    std::vector<BoardFacts> running;
    find_running_boards(&running);
    boards.insert(boards.end(), running.begin(), running.end());
    for (const BoardFacts& board : boards) report_board("listed", board);
    if (boards.empty()) report_note("", "no board found");
    return EXIT_OK;
}

// --dry-run --reboot-first: the boards that would be asked, none asked.
void name_boards_to_ask(const CliOptions& options)
{
    std::vector<BoardFacts> running;
    find_running_boards(&running);
    for (const BoardFacts& board : running) {
        if (!options.board.empty() && !board_is(board, options.board)) continue;
        report_note(board.location, "would be asked to enter its bootloader (--dry-run: not asked)");
        if (!options.all) break;
    }
}

int program(CliOptions options)
{
    JobSettings settings;
    settings.reboot = options.reboot;
    settings.yes = options.yes;
    settings.dry_run = options.dry_run;
    std::string why;
    if (read_input(options.file, &settings.elf_size, &why) != EXIT_OK) {
        report_error("", why);
        return EXIT_FILE;
    }
    if (options.watch) return watch_boards(options, settings);
    int status = resolve_serial(&options);
    if (status != EXIT_OK) return status;
    if (options.reboot_first) {
        if (options.dry_run)
            name_boards_to_ask(options);
        else
            reboot_first(&options);
    }
    std::vector<BoardFacts> chosen;
    status = wait_for_boards(options, &chosen);
    if (status != EXIT_OK) return status;
    std::vector<std::unique_ptr<BoardJob>> jobs;
    status = open_boards(chosen, settings, &jobs);
    int run_status = run_jobs(jobs);
    return status != EXIT_OK ? status : run_status;
}

// Whether "--json" is among the options of a command line that could not be
// understood as a whole.
bool json_asked(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") break;
        if (arg == "--json") return true;
    }
    return false;
}

// The reboot requests' lines for users (a USB disk released) go where
// this program's notes go, so that --json stays JSON.
void note_line(const char* line)
{
    report_note("", line);
}

}  // namespace

int main(int argc, char** argv)
{
    CliOptions options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        std::fprintf(stderr, "zintra_cli: %s\n\n%s", error.c_str(), USAGE_TEXT);
        if (json_asked(argc, argv)) {
            // A script that asked for JSON reads why, and the status, there too.
            report_start(ReportStyle::json, false, false);
            report_error("", error);
            report_exit(EXIT_USAGE);
        }
        return EXIT_USAGE;
    }
    if (options.help) {
        std::printf("%s", USAGE_TEXT);
        return EXIT_OK;
    }
    if (options.version) {
        std::printf("zintra_cli 1.21\n");
        return EXIT_OK;
    }
    // From here on an interrupt lets the block in flight finish and the
    // boards' states be told before the program ends.
    plat_interrupt_catch();
    ReportStyle style = options.json                ? ReportStyle::json
                        : plat_stdout_is_terminal() ? ReportStyle::bar
                                                    : ReportStyle::lines;
    // What a listing shows is what was asked for, quiet or not.
    report_start(style, options.verbose, options.quiet && !options.list);
    reboot_request_set_output(note_line);
    // A run that finds its board at once looks at the system's list once or
    // twice: the watch that makes looking again cheap is started only by a
    // run that is going to wait (selection.cpp, watch.cpp).
    hid_use_kept_list(false);
    int status = options.list ? list_boards() : program(options);
    int signal_number = plat_interrupt_signal();
    if (signal_number != 0) status = EXIT_SIGNAL_BASE + signal_number;
    report_end();
    report_exit(status, signal_number);
    plat_interrupt_done();
    return status;
}
