/*
 * Measures the minimal writer on a virtual board to get a baseline for other programs' figures.
 * Each measurement adds a board, runs the writer against its node, reads the board's state and
 * removes the board again. CPU and wall time come from the child process, while block intervals
 * come from the board's own record.
 */
#include "floor.h"

#include <cstdio>

#include "child_run.h"
#include "tests/vboard/vboard.h"

bool floor_run(const std::string& board, int blocks, double* cpu_ms, double* wall_ms, std::string* why)
{
    int id = vboard::board_add(board);
    if (id < 0) {
        *why = "the floor's board could not be added";
        return false;
    }
    const std::string node = vboard::board_state(id).hidraw;
    ChildRun run = run_child({FLOOR_WRITER_PATH, node, std::to_string(blocks)}, vboard::child_environment(), 60000);
    // The count is read before the board is removed, and the board is removed before any check, so
    // the failure paths below leave no board behind.
    const int accepted = vboard::board_state(id).accepted_reports;
    vboard::board_remove(id);
    if (run.status != 0) {
        *why = "the minimal writer " + child_failure(run);
        return false;
    }
    // The extra report is the reboot request that follows the blocks. Both results are stored only
    // after this check, so a failed run leaves them untouched.
    if (accepted != blocks + 1) {
        *why = "the board took " + std::to_string(accepted) + " of the minimal writer's " + std::to_string(blocks + 1) +
               " reports";
        return false;
    }
    *cpu_ms = run.cpu_ms;
    *wall_ms = run.wall_ms;
    return true;
}

double mean_block_interval_ms(const vboard::BoardState& state)
{
    double first = -1, last = -1;
    int blocks = 0;
    for (size_t i = 0; i < state.events.size() && i < state.event_ms.size(); i++) {
        // Only events that begin with "block " count, so other entries neither start nor end the
        // measured span.
        if (state.events[i].rfind("block ", 0) != 0) continue;
        if (first < 0) first = state.event_ms[i];
        last = state.event_ms[i];
        blocks++;
    }
    // Between n blocks lie n - 1 intervals: arrivals at 10, 30 and 50 ms give 40 / 2 = 20 ms.
    return blocks < 2 ? -1 : (last - first) / (blocks - 1);
}

double floor_block_interval_ms(const std::string& board, int blocks, std::string* why)
{
    int id = vboard::board_add(board);
    if (id < 0) {
        *why = "the floor's board could not be added";
        return -1;
    }
    const std::string node = vboard::board_state(id).hidraw;
    ChildRun run = run_child({FLOOR_WRITER_PATH, node, std::to_string(blocks)}, vboard::child_environment(), 60000);
    const vboard::BoardState state = vboard::board_state(id);
    vboard::board_remove(id);
    if (run.status != 0) {
        *why = "the minimal writer " + child_failure(run);
        return -1;
    }
    const double interval = mean_block_interval_ms(state);
    if (interval < 0) *why = "the board's record of the minimal writer holds fewer than two blocks";
    return interval;
}

double floor_cpu_ms_per_block(int blocks, std::string* why)
{
    double cpu = 0, wall = 0;
    // The block count is the divisor below, so callers must pass a positive one.
    if (!floor_run("lima,after_reboot=gone", blocks, &cpu, &wall, why)) return -1;
    return cpu / blocks;
}

// The verdict uses the unrounded ratio: 1.504 against a target of 1.5 prints as 1.50 and still
// counts as missed. A floor of zero is treated as not measured, which also avoids dividing by it.
std::string floor_ratio(double figure_ms, double floor_ms, double target)
{
    if (figure_ms < 0 || floor_ms <= 0) return "no ratio (the floor was not measured)";
    char text[128];
    double ratio = figure_ms / floor_ms;
    std::snprintf(text, sizeof text, "%.2f x the floor (target <= %.1f): %s", ratio, target,
                  ratio <= target ? "met" : "MISSED");
    return text;
}
