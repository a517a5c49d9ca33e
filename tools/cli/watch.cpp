/*
 * Writes boards as they turn up in bootloader mode, until a signal, the count, the timeout or a
 * failed device listing ends the loop. The calling thread polls the device list and gives each
 * newly opened board a job on a thread of its own, so a slow board doesn't hold up the others.
 * Finished jobs are collected at the top of each pass, and their outcome decides whether the place
 * may be written again. The calling thread alone touches the maps, sets and counters; a worker
 * signals back through its atomic flag.
 */
#include "tools/cli/watch.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bootloader/hid_access.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "tools/cli/boards.h"
#include "tools/cli/exit_status.h"
#include "tools/cli/report.h"
#include "tools/cli/selection.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_MS = 100;
// The Loader's rule against a reprogramming loop: a board back within this
// long of the reboot that made it leave is not written again.
constexpr auto REBOOT_TOO_SOON = std::chrono::milliseconds(1000);

// Kept behind a unique_ptr because the worker thread holds a plain pointer to it: its address must
// not change while the thread runs.
struct Running {
    std::unique_ptr<BoardJob> job;
    std::thread thread;
    Clock::time_point started;
    std::atomic<bool> done{false};
};

// Ranks a status by gravity, 0 being success; the ranks serve only for comparison. EXIT_FAILED
// falls to the default and so outranks the named ones.
int weight(int status)
{
    switch (status) {
    case EXIT_OK: return 0;
    case EXIT_NO_BOARD: return 1;
    case EXIT_BUSY: return 2;
    case EXIT_TOO_LARGE: return 3;
    case EXIT_OTHER_BOARD: return 4;
    default: return 5;  // a write failed, or a board did not stay rebooted
    }
}

std::string place_of(const BoardFacts& board)
{
    return board.location.empty() ? board.node : board.location;
}

}  // namespace

// On equal weight the earlier status stays: EXIT_BUSY (2) after EXIT_TOO_LARGE (3) leaves
// EXIT_TOO_LARGE.
int worse_status(int a, int b)
{
    return weight(b) > weight(a) ? b : a;
}

int watch_boards(const CliOptions& options, const JobSettings& settings)
{
    // A station polls for as long as it runs.
    hid_use_kept_list(true);
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<Running>> running;
    std::map<std::string, Clock::time_point> rebooted_at;  // place -> when the board left after its reboot
    std::set<std::string> passed;  // places reported once and left alone until the board there leaves
    int done = 0, written = 0, failed = 0, too_soon = 0;
    int worst = EXIT_OK;
    bool noted = false;

    auto busy = [&](const std::string& place) {
        for (const auto& r : running)
            if (place_of(r->job->facts()) == place) return true;
        return false;
    };
    // Joins, reports and removes finished jobs; with `all` it also blocks until the unfinished
    // ones end. After an erase the index stays put, since the next entry has moved into that slot.
    auto reap = [&](bool all) {
        for (size_t i = 0; i < running.size();) {
            Running& r = *running[i];
            if (!all && !r.done) {
                i++;
                continue;
            }
            r.thread.join();
            const BoardJob& job = *r.job;
            double seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
            report_finished(job.facts().location, job.facts().model, job.outcome(), job.status(), seconds);
            worst = worse_status(worst, job.status());
            if (std::string(job.outcome()) != "interrupted") done++;
            (job.status() == EXIT_OK ? written : failed)++;
            const std::string place = place_of(job.facts());
            if (std::string(job.outcome()) == "rebooted")
                rebooted_at[place] = Clock::now();
            else
                passed.insert(place);  // still there (written, refused or failed): not written again
            running.erase(running.begin() + static_cast<long>(i));
        }
    };

    for (;;) {
        // Comes before the tests and the scan, so that `done` is current and a finished board's
        // place is already in `passed` or `rebooted_at`.
        reap(false);
        if (plat_interrupt_signal() != 0) break;
        if (options.count > 0 && done >= options.count) break;
        bool timed_out = options.timeout_s > 0 && Clock::now() - start >= std::chrono::seconds(options.timeout_s);
        // Once time is up no new board is started, but jobs under way are waited for.
        if (timed_out && running.empty()) {
            if (options.count > 0) {
                report_error("", "--timeout ran out with " + std::to_string(done) + " of " +
                                     std::to_string(options.count) + " boards done");
                worst = worse_status(worst, EXIT_NO_BOARD);
            }
            break;
        }
        std::vector<BoardFacts> present;
        if (!find_bootloader_boards(&present)) {
            report_error("", "the system's list of HID devices cannot be had");
            worst = worse_status(worst, EXIT_FAILED);
            break;
        }
        std::set<std::string> here;
        for (const BoardFacts& board : present) here.insert(place_of(board));
        // A place missing from this pass's list is forgotten, so a board plugged in there later is
        // written.
        for (auto it = passed.begin(); it != passed.end();) it = here.count(*it) || busy(*it) ? ++it : passed.erase(it);

        for (const BoardFacts& board : present) {
            const std::string place = place_of(board);
            if (!options.board.empty() && !board_is(board, options.board)) continue;
            if (busy(place) || passed.count(place) || timed_out) continue;
            // Running jobs count as if done: with --count 5, 3 done and 2 running, no sixth is
            // opened.
            if (options.count > 0 && done + static_cast<int>(running.size()) >= options.count) break;
            auto left = rebooted_at.find(place);
            if (left != rebooted_at.end()) {
                bool soon = Clock::now() - left->second < REBOOT_TOO_SOON;
                // Each reboot is judged once: a board back after 400 ms is refused, one back after
                // 1500 ms is written again.
                rebooted_at.erase(left);
                if (soon) {
                    report_error(board.location,
                                 "back in its bootloader within a second of its reboot; not "
                                 "written again (does its program fall back into the "
                                 "bootloader? unplug it)");
                    too_soon++;
                    worst = worse_status(worst, EXIT_FAILED);
                    passed.insert(place);
                    continue;
                }
            }
            std::vector<std::unique_ptr<BoardJob>> opened;
            int status = open_boards({board}, settings, &opened);
            if (opened.empty()) {
                // Held by another program, or not ours to open: said once.
                worst = worse_status(worst, status);
                passed.insert(place);
                continue;
            }
            auto r = std::make_unique<Running>();
            r->job = std::move(opened.front());
            r->started = Clock::now();
            // The thread gets the object's address, not `r`, which is moved from below and ends
            // with this pass.
            Running* slot = r.get();
            r->thread = std::thread([slot] {
                slot->job->run();
                slot->done = true;
            });
            running.push_back(std::move(r));
        }
        if (!noted && running.empty()) {
            report_note("", "watching for boards in bootloader mode (Ctrl-C ends)");
            noted = true;
        }
        plat_sleep_ms(POLL_MS);
    }
    // Jobs may still run after a break; destroying a joinable std::thread would terminate the
    // program, and the tally needs their results.
    reap(true);
    report_tally(written, failed, too_soon);
    return worst;
}
