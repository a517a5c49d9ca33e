// The floor of the CPU figures: the minimal writer (floor_writer.cpp) on a
// fresh virtual Zintra Lima, the same board the Loader and zintra_cli are
// measured on, in the same run.  Needs a running rig (vboard::rig_start).
#pragma once

#include <string>

#include "tests/vboard/vboard.h"

// One run of it on a fresh board of that description (a Zintra Lima, e.g.
// "lima,slow_ms=20"): its whole CPU and wall time in ms, false when it
// failed, with the reason in `why`.
bool floor_run(const std::string& board, int blocks, double* cpu_ms, double* wall_ms, std::string* why);

// Its CPU per 1024-byte block, the whole process (start-up included) over
// `blocks` blocks and the reboot request, in ms; -1 when it failed, with
// the reason in `why`.
double floor_cpu_ms_per_block(int blocks, std::string* why);

// The mean time from one block report reaching the board to the next, in
// ms, from the board's own record of each report's arrival (BoardState::
// events and event_ms): on a board that takes `slow_ms` a report, what lies
// beyond that is the writer's own time between two reports.  -1 when the
// record holds fewer than two blocks.
double mean_block_interval_ms(const vboard::BoardState& state);

// The minimal writer's mean_block_interval_ms over `blocks` blocks on a
// fresh board of that description; -1 when it failed, with the reason in
// `why`.
double floor_block_interval_ms(const std::string& board, int blocks, std::string* why);

// "1.42 x the floor (target <= 1.5): met", or why it was not measured.
std::string floor_ratio(double figure_ms, double floor_ms, double target);
