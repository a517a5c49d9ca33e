// The floor of the CPU figures: the minimal writer (floor_writer.cpp) on a
// fresh virtual Zintra Lima, the same board the Loader and zintra_cli are
// measured on, in the same run.  Needs a running rig (vboard::rig_start).
#pragma once

#include <string>

// One run of it on a fresh board of that description (a Zintra Lima, e.g.
// "lima,slow_ms=20"): its whole CPU and wall time in ms, false when it
// failed, with the reason in `why`.
bool floor_run(const std::string& board, int blocks, double* cpu_ms, double* wall_ms, std::string* why);

// Its CPU per 1024-byte block, the whole process (start-up included) over
// `blocks` blocks and the reboot request, in ms; -1 when it failed, with
// the reason in `why`.
double floor_cpu_ms_per_block(int blocks, std::string* why);

// "1.42 x the floor (target <= 1.5): met", or why it was not measured.
std::string floor_ratio(double figure_ms, double floor_ms, double target);
