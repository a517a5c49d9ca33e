// Process seam: starting another program and replacing this one.
#pragma once

#include "platform/status.h"

#include <string>

// Starts `program` (a path) with no arguments, detached from this process:
// it outlives us and inherits no console input.  PLAT_OK or PLAT_ERROR.
int plat_start_detached(const std::string& program);

// Replaces this process with `program`, whose only argument is its own path,
// so that whoever waits for this process gets the program's exit status and
// the program's output follows ours on the same standard handles.  Linux:
// execv.  Windows, where a process cannot change its image: the program runs
// as a child on our standard handles, and this process ends with its status
// when it ends.  Returns only on failure (nothing was started), with
// PLAT_ERROR.
int plat_exec_replace(const std::string& program);

// Sleeps the calling thread.
void plat_sleep_ms(int milliseconds);

// Wall-clock time in 100-ns units (the retry budget of a block write).
// Monotonic enough; callers tolerate a step backwards.
unsigned long long plat_time_100ns();
