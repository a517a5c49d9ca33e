// Terminal seam: whether standard output is a terminal, and how wide it is.
//
// Implemented in platform/linux/terminal.cpp (isatty, TIOCGWINSZ) and
// platform/windows/terminal.cpp (the console's screen buffer).
#pragma once

// True when standard output is an interactive terminal (a progress bar that
// redraws its line makes sense there), false for a file or a pipe.
bool plat_stdout_is_terminal();

// The width of that terminal in columns; 80 when it cannot be told.
int plat_terminal_columns();
