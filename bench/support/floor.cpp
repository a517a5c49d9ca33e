#include "floor.h"

#include <cstdio>

#include "child_run.h"
#include "tests/vboard/vboard.h"

double floor_cpu_ms_per_block(int blocks, std::string* why)
{
    int id = vboard::board_add("lima,after_reboot=gone");
    if (id < 0) {
        *why = "the floor's board could not be added";
        return -1;
    }
    const std::string node = vboard::board_state(id).hidraw;
    ChildRun run = run_child({FLOOR_WRITER_PATH, node, std::to_string(blocks)}, vboard::child_environment(), 60000);
    const int accepted = vboard::board_state(id).accepted_reports;
    vboard::board_remove(id);
    if (run.status != 0) {
        *why = "the minimal writer " + child_failure(run);
        return -1;
    }
    if (accepted != blocks + 1) {
        *why = "the board took " + std::to_string(accepted) + " of the minimal writer's " +
               std::to_string(blocks + 1) + " reports";
        return -1;
    }
    return run.cpu_ms / blocks;
}

std::string floor_ratio(double figure_ms, double floor_ms, double target)
{
    if (figure_ms < 0 || floor_ms <= 0) return "no ratio (the floor was not measured)";
    char text[128];
    double ratio = figure_ms / floor_ms;
    std::snprintf(text, sizeof text, "%.2f x the floor (target <= %.1f): %s", ratio, target,
                  ratio <= target ? "met" : "MISSED");
    return text;
}
