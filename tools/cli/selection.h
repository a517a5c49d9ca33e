// Which boards zintra_cli writes: the one named (by location or serial
// number), all, or the first it may open; waiting for them, asking running
// boards to enter their bootloader first, opening them for this program
// alone and running their jobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/cli/board_job.h"
#include "tools/cli/options.h"
#include "tools/cli/report.h"

// Whether this program may open the board for itself.
bool may_open(const BoardFacts& board);

// The boards to write among those in bootloader mode now, as the options say.
std::vector<BoardFacts> select_boards(const std::vector<BoardFacts>& present, const CliOptions& options);

// --serial: turns the serial number into the board's location (--board),
// so that the board is followed through a reboot.  EXIT_OK, or
// EXIT_NO_BOARD when no board has that serial number.
int resolve_serial(CliOptions* options);

// Asks running boards to enter their bootloader, as --reboot-first says;
// afterwards --board names the board that entered it, so that it is the
// one written.  A signal ends the wait.
void reboot_first(CliOptions* options);

// Waits (unless told not to) until the boards to write are in bootloader
// mode.  An EXIT_ value; a signal ends the wait with EXIT_FAILED.
int wait_for_boards(const CliOptions& options, std::vector<BoardFacts>* chosen);

// Opens each chosen board for this program alone; the ones that cannot be
// opened are reported, and give the status.
int open_boards(const std::vector<BoardFacts>& chosen, const JobSettings& settings,
                std::vector<std::unique_ptr<BoardJob>>* jobs);

// Runs the jobs, several at once on threads of their own; the status of
// the first that did not succeed, else EXIT_OK.
int run_jobs(std::vector<std::unique_ptr<BoardJob>>& jobs);
