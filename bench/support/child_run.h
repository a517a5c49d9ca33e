// A child program timed as the kernel accounts it: CPU time from wait4 (all
// its threads, microseconds), wall time from start to exit, its status and
// what it printed (standard output and error together), so that a failure
// can say why.
#pragma once

#include <string>
#include <vector>

struct ChildRun {
    double wall_ms = -1;
    double cpu_ms = -1;
    int status = -1;  // exit status; -1 when it could not start or was ended by a signal
    bool timed_out = false;
    std::string output;
};

// Runs argv with that environment; a child still running after timeout_ms is
// killed (and timed_out set).
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms);

// One line that says how a run went wrong: status, time-out, the last lines
// of its output.
std::string child_failure(const ChildRun& run);

double median(std::vector<double> values);
