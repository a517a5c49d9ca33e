// zintra_cli's exit statuses: 0 only when every selected board was written
// completely and rebooted as asked; a distinct status for each reason that
// a user or a script may want to tell apart.
#pragma once

enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,         // a write failed, or a board did not reboot or come back
    EXIT_USAGE = 2,          // the command line makes no sense
    EXIT_FILE = 3,           // the HEX file cannot be read, or is incomplete or empty
    EXIT_NO_BOARD = 4,       // no board in bootloader mode (at the place asked for), or waiting timed out
    EXIT_OTHER_BOARD = 5,    // the file was built for another board
    EXIT_TOO_LARGE = 6,      // the file holds data beyond the board, and --yes was not given
    EXIT_BUSY = 7,           // the board is open in another program
    EXIT_SIGNAL_BASE = 128,  // plus the number of the signal that ended the run
};
