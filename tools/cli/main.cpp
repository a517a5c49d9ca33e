// zintra_cli: writes a HEX file to Zintra boards in bootloader mode from the
// command line, one board or every board at once, with the Loader's checks
// and its operation core.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bootloader/hid_access.h"
#include "firmware/current_file.h"
#include "firmware/elf.h"
#include "firmware/firmware_image.h"
#include "platform/process.h"
#include "platform/status.h"
#include "platform/terminal.h"
#include "tools/cli/board_job.h"
#include "tools/cli/boards.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/options.h"
#include "tools/cli/report.h"
#include "tools/reboot/reboot_request.h"

namespace {

constexpr int POLL_MS = 100;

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
    if (boards.empty()) report_note("no board found");
    return EXIT_OK;
}

// Reads the file into the image, as the Loader does before programming, and
// cross-checks the ELF file beside it; false (with the reason) when it
// cannot be read.
bool read_file(const std::string& file, int* elf_size, std::string* why)
{
    std::filesystem::path path(file);
    std::error_code error;
    // Only a regular file: a FIFO or a device named by mistake would block.
    if (!std::filesystem::is_regular_file(path, error)) {
        *why = "cannot read \"" + file + "\": not a file";
        return false;
    }
    current_directory = path.has_parent_path() ? (path.parent_path() / "").string() : "";
    current_file_name = path.filename().string();
    int count = ihex_read(file.c_str());
    if (count == -2) *why = "\"" + file + "\" is not valid Intel HEX (-v names the line)";
    else if (count < 0) *why = "cannot read \"" + file + "\"";
    if (count < 0) return false;
    *elf_size = elf_cross_check();
    return true;
}

bool may_open(const BoardFacts& board)
{
    return !board.in_use && !board.no_access;
}

// The boards to write, as they are now: the one named, all, or else the
// first that this program may open (the first of all when it may open none,
// so that the run says why it writes nothing).
std::vector<BoardFacts> select_boards(const std::vector<BoardFacts>& present, const CliOptions& options)
{
    std::vector<BoardFacts> chosen;
    for (const BoardFacts& board : present) {
        if (!options.board.empty() && !board_is(board, options.board)) continue;
        if (!options.all && !chosen.empty()) {
            if (!may_open(chosen.front()) && may_open(board)) chosen.front() = board;
            continue;
        }
        chosen.push_back(board);
    }
    return chosen;
}

// Waits (unless told not to) until a board to write is in bootloader mode.
int wait_for_boards(const CliOptions& options, std::vector<BoardFacts>* chosen)
{
    auto start = std::chrono::steady_clock::now();
    bool noted = false;
    for (;;) {
        std::vector<BoardFacts> present;
        if (!find_bootloader_boards(&present)) {
            report_error("", "the system's list of HID devices cannot be had");
            return EXIT_FAILED;
        }
        *chosen = select_boards(present, options);
        if (!chosen->empty()) return EXIT_OK;
        bool timed_out = options.timeout_s > 0 &&
                         std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.timeout_s);
        if (!options.wait || timed_out) {
            std::string where = options.board.empty() ? "" : " at " + options.board;
            report_error("", "no board in bootloader mode" + where);
            return EXIT_NO_BOARD;
        }
        if (!noted) {
            std::string where = options.board.empty() ? "a board" : "the board at " + options.board;
            report_note("waiting for " + where + " in bootloader mode (press its button)");
            noted = true;
        }
        plat_sleep_ms(POLL_MS);
    }
}

constexpr int REBOOT_WAIT_MS = 5000;

// Whether a board in bootloader mode is at each of the places.
bool all_in_bootloader(const std::vector<std::string>& places)
{
    std::vector<BoardFacts> present;
    if (!find_bootloader_boards(&present)) return false;
    for (const std::string& place : places) {
        bool found = false;
        for (const BoardFacts& board : present) found = found || board_is(board, place);
        if (!found) return false;
    }
    return true;
}

// Asks the running board (the one named, the first, or with --all every
// one) to enter its bootloader, and waits until it has; a board already
// waiting in bootloader mode that this program may write needs no request.  Afterwards --board names the
// board that was asked, so that it is the one written.
void reboot_first(CliOptions* options)
{
    std::vector<BoardFacts> present;
    find_bootloader_boards(&present);
    // Only a waiting board that this program may write makes the request
    // needless; one that another program holds is not written anyway.
    const std::vector<BoardFacts> waiting = select_boards(present, *options);
    if (!options->all && !waiting.empty() && may_open(waiting.front())) {
        report_note("a board is in bootloader mode already");
        return;
    }
    std::vector<BoardFacts> running;
    find_running_boards(&running);
    std::vector<std::string> asked;
    for (const BoardFacts& board : running) {
        if (!options->board.empty() && !board_is(board, options->board)) continue;
        // A serial port gets no answer; whether it worked shows when the
        // board appears in bootloader mode.
        int status = PLAT_OK;
        if (board.product.compare(0, 6, "serial") == 0) serial_reboot(board.node);
        else status = hid_reboot(board.node);
        if (status != PLAT_OK) {
            report_error(board.location, "the board refused the request to enter its bootloader");
        } else {
            report_note(board.location + ": asked to enter its bootloader");
            if (!board.location.empty()) asked.push_back(board.location);
        }
        if (!options->all) break;
    }
    if (asked.empty()) {
        if (running.empty()) report_note("no running board to ask to enter its bootloader");
        return;
    }
    for (int waited = 0; !all_in_bootloader(asked); waited += POLL_MS) {
        if (waited >= REBOOT_WAIT_MS) {
            report_note("the board did not enter its bootloader; press its button");
            break;
        }
        plat_sleep_ms(POLL_MS);
    }
    if (!options->all && options->board.empty()) options->board = asked.front();
}

// Opens each chosen board for this program alone; the ones that cannot be
// opened are reported, and give the status.
int open_boards(const std::vector<BoardFacts>& chosen, const JobSettings& settings,
                std::vector<std::unique_ptr<BoardJob>>* jobs)
{
    int status = EXIT_OK;
    for (const BoardFacts& board : chosen) {
        const std::string& place = board.location.empty() ? board.node : board.location;
        int open_status = PLAT_ERROR;
        BootloaderDevice* device =
            board.in_use ? nullptr : hid_open_bootloader_at(place, BoardAccess::exclusive, &open_status);
        if (!device) {
            bool busy = board.in_use || open_status == PLAT_BUSY;
            report_error(board.location, busy ? "the board is open in another program (a Zintra Loader?); "
                                                "close it there, or quit that program"
                                         : open_status == PLAT_NO_ACCESS
                                             ? "no permission to open the board (is the udev rule installed?)"
                                             : "the board has gone");
            if (status == EXIT_OK) status = busy ? EXIT_BUSY : EXIT_NO_BOARD;
            continue;
        }
        report_board("found", board);
        jobs->push_back(std::make_unique<BoardJob>(board, device, settings));
    }
    return status;
}

int run_jobs(std::vector<std::unique_ptr<BoardJob>>& jobs)
{
    if (jobs.size() == 1) {
        jobs[0]->run();
    } else {
        std::vector<std::thread> threads;
        for (auto& job : jobs) threads.emplace_back([&job] { job->run(); });
        for (std::thread& thread : threads) thread.join();
    }
    for (auto& job : jobs)
        if (job->status() != EXIT_OK) return job->status();
    return EXIT_OK;
}

int program(CliOptions options)
{
    JobSettings settings;
    settings.reboot = options.reboot;
    settings.yes = options.yes;
    std::string why;
    if (!read_file(options.file, &settings.elf_size, &why)) {
        report_error("", why);
        return EXIT_FILE;
    }
    if (options.reboot_first) reboot_first(&options);
    std::vector<BoardFacts> chosen;
    int status = wait_for_boards(options, &chosen);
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
    report_note(line);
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
            report_start(ReportStyle::json, false);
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
    ReportStyle style = options.json ? ReportStyle::json
                        : plat_stdout_is_terminal() ? ReportStyle::bar
                                                    : ReportStyle::lines;
    report_start(style, options.verbose);
    reboot_request_set_output(note_line);
    int status = options.list ? list_boards() : program(options);
    report_end();
    report_exit(status);
    return status;
}
