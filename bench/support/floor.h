// The floor of the CPU figures: the minimal writer (floor_writer.cpp) on a
// fresh virtual Zintra Lima, the same board the Loader and zintra_cli are
// measured on, in the same run.  Needs a running rig (vboard::rig_start).
#pragma once

#include <string>

// Its CPU per 1024-byte block, the whole process (start-up included) over
// `blocks` blocks and the reboot request, in ms; -1 when it failed, with
// the reason in `why`.
double floor_cpu_ms_per_block(int blocks, std::string* why);

// "1.42 x the floor (target <= 1.5): met", or why it was not measured.
std::string floor_ratio(double figure_ms, double floor_ms, double target);
