// Terminal seam: whether standard output is a terminal, how wide it is, and
// a windowed program's way to the console it was started from.
//
// Implemented in platform/linux/terminal.cpp (isatty, TIOCGWINSZ) and
// platform/windows/terminal.cpp (the console's screen buffer, AttachConsole).
#pragma once

// True when standard output is an interactive terminal (a progress bar that
// redraws its line makes sense there), false for a file or a pipe.
bool plat_stdout_is_terminal();

// The width of that terminal in columns; 80 when it cannot be told.
int plat_terminal_columns();

// A windowed program that is to print (its usage) and end: on Windows such a
// program has no standard output unless it was redirected, so standard
// output becomes the console of the program that started it, if it has
// one.  Nothing to do where every program has the standard output it was
// given (Linux).
void plat_use_parent_console();
