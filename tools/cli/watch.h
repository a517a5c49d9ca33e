// --watch: a production station.  Every board that enters its bootloader
// is written, each on a thread of its own, and reported as it finishes;
// a board that comes back at the same place within a second of its reboot
// (a program that falls straight back into the bootloader) is reported
// and not written again.  Ends when a signal asks it to, when --count
// boards are done or when --timeout has run out, with a tally.
#pragma once

#include "tools/cli/board_job.h"
#include "tools/cli/options.h"

// The exit status of the worst outcome (EXIT_OK when every board was
// written); a signal's status is left to the caller.
int watch_boards(const CliOptions& options, const JobSettings& settings);

// Of two exit statuses, the one that weighs more: a failed write over a
// file refused, over a board held elsewhere, over no board at all.
int worse_status(int a, int b);
