#include "tools/cli/selection.h"

#include <chrono>
#include <thread>

#include "bootloader/hid_access.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/status.h"
#include "tools/cli/boards.h"
#include "tools/cli/exit_status.h"
#include "tools/reboot/reboot_request.h"

namespace {

constexpr int POLL_MS = 100;
// How long a board that was asked gets to appear in bootloader mode before
// the next one is asked, and the last one before the user is asked to press
// its button: the times zintra_reboot gives them.
constexpr int TURN_WAIT_MS = 4100;
constexpr int LAST_WAIT_MS = 5000;

bool list_failed()
{
    report_error("", "the system's list of HID devices cannot be had");
    return false;
}

// A board in bootloader mode at the place that was not there before (any
// such board when the system tells no place); "" while there is none.
std::string arrived_at(const std::string& place, const std::vector<BoardFacts>& before)
{
    std::vector<BoardFacts> present;
    if (!find_bootloader_boards(&present)) return "";
    for (const BoardFacts& board : present) {
        bool known = false;
        for (const BoardFacts& old : before)
            known = known || (old.node == board.node && old.location == board.location);
        if (known && place.empty()) continue;
        if (place.empty() || board_is(board, place)) return board.location.empty() ? board.node : board.location;
    }
    return "";
}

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

// Sends the request; false (reported) when the board refused it.  A serial
// port gets no answer: whether it worked shows when the board appears in
// bootloader mode.
bool ask(const RunningBoard& board)
{
    int status = PLAT_OK;
    switch (board.kind) {
    case RunningKind::serial_port: serial_reboot(board.path); break;
    case RunningKind::hid_interface: status = hid_reboot(board.path); break;
    }
    if (status != PLAT_OK) {
        report_error(board.location, "the board refused the request to enter its bootloader");
        return false;
    }
    report_note(board.location, "asked to enter its bootloader");
    return true;
}

bool matches(const RunningBoard& board, const CliOptions& options)
{
    if (options.board.empty()) return true;
    return (!board.location.empty() && board.location == options.board) || board.path == options.board;
}

}  // namespace

bool may_open(const BoardFacts& board)
{
    return !board.in_use && !board.no_access;
}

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
    // --all --count N: the first N that this program may open.
    if (options.all && options.count > 0) {
        std::vector<BoardFacts> counted;
        for (const BoardFacts& board : chosen)
            if (may_open(board) && counted.size() < static_cast<size_t>(options.count)) counted.push_back(board);
        return counted.size() == static_cast<size_t>(options.count) ? counted : std::vector<BoardFacts>();
    }
    return chosen;
}

int resolve_serial(CliOptions* options)
{
    if (options->serial.empty()) return EXIT_OK;
    std::vector<BoardFacts> boards, running;
    if (!find_bootloader_boards(&boards)) list_failed();
    find_running_boards(&running);
    boards.insert(boards.end(), running.begin(), running.end());
    for (const BoardFacts& board : boards) {
        if (board.serial_number != options->serial) continue;
        if (board.location.empty()) {
            // Without a location a board cannot be followed through its reboot.
            options->board = board.node;
            if (board.mode == BoardMode::running)
                report_note("", "the system tells no USB location of the board with serial number " + options->serial +
                                    "; it is written only if it keeps its node");
        } else {
            options->board = board.location;
        }
        return EXIT_OK;
    }
    report_error("", "no board with USB serial number " + options->serial + " (--list shows them)");
    return EXIT_NO_BOARD;
}

void reboot_first(CliOptions* options)
{
    std::vector<BoardFacts> present;
    find_bootloader_boards(&present);
    // Only a waiting board that this program may write makes the request
    // needless; one that another program holds is not written anyway.
    const std::vector<BoardFacts> waiting = select_boards(present, *options);
    if (!options->all && !waiting.empty() && may_open(waiting.front())) {
        report_note(waiting.front().location, "a board is in bootloader mode already");
        return;
    }
    std::vector<RunningBoard> candidates;
    for (const RunningBoard& board : running_boards_in_turn(list_running_boards()))
        if (matches(board, *options)) candidates.push_back(board);
    if (candidates.empty()) {
        report_note("", "no running board to ask to enter its bootloader");
        return;
    }
    // Each board asked is looked for every POLL_MS: the platform's kept
    // list and its watch.
    hid_use_kept_list(true);
    if (options->all) {
        std::vector<std::string> asked;
        for (const RunningBoard& board : candidates)
            if (ask(board) && !board.location.empty()) asked.push_back(board.location);
        for (int waited = 0; !asked.empty() && !all_in_bootloader(asked); waited += POLL_MS) {
            if (plat_interrupt_signal() != 0) return;
            if (waited >= LAST_WAIT_MS) {
                report_note("", "not every board asked entered its bootloader; press their buttons");
                return;
            }
            plat_sleep_ms(POLL_MS);
        }
        return;
    }
    // One at a time, until one enters its bootloader: a board that does not
    // react (a serial port whose program ignores the request) is no reason
    // to leave the next one unasked.
    for (size_t i = 0; i < candidates.size(); i++) {
        const RunningBoard& board = candidates[i];
        if (!ask(board)) continue;
        int limit = i + 1 < candidates.size() ? TURN_WAIT_MS : LAST_WAIT_MS;
        for (int waited = 0; waited < limit; waited += POLL_MS) {
            if (plat_interrupt_signal() != 0) return;
            plat_sleep_ms(POLL_MS);
            std::string place = arrived_at(board.location, present);
            if (!place.empty()) {
                if (options->board.empty()) options->board = place;
                return;
            }
        }
        if (i + 1 < candidates.size())
            report_note(board.location, "did not enter its bootloader; asking the next board");
    }
    report_note("", "no board entered its bootloader; press its button");
}

int wait_for_boards(const CliOptions& options, std::vector<BoardFacts>* chosen)
{
    auto start = std::chrono::steady_clock::now();
    bool noted = false;
    for (;;) {
        std::vector<BoardFacts> present;
        if (!find_bootloader_boards(&present)) {
            list_failed();
            return EXIT_FAILED;
        }
        *chosen = select_boards(present, options);
        if (!chosen->empty()) return EXIT_OK;
        if (plat_interrupt_signal() != 0) return EXIT_FAILED;
        bool timed_out = options.timeout_s > 0 &&
                         std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.timeout_s);
        std::string where = options.board.empty() ? "" : " at " + options.board;
        std::string many = options.all && options.count > 0 ? std::to_string(options.count) + " boards" : "";
        if (!options.wait || timed_out) {
            if (!many.empty())
                report_error("", "fewer than " + many + " in bootloader mode that this program may write");
            else
                report_error("", "no board in bootloader mode" + where);
            return EXIT_NO_BOARD;
        }
        if (!noted) {
            // Polled from here on: the platform's kept list and its watch.
            hid_use_kept_list(true);
            std::string what = !many.empty() ? many : options.board.empty() ? "a board" : "the board" + where;
            report_note("", "waiting for " + what + " in bootloader mode (press its button)");
            noted = true;
        }
        plat_sleep_ms(POLL_MS);
    }
}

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
