// Looking at the windows of another process from outside, as a user (or a
// screen reader) would: by title, by control class and by their text.
#pragma once

#include <windows.h>

#include <string>

// The top-level window of `process` (0: of any process) with exactly this
// title, shown or hidden; nullptr when there is none (yet).
HWND find_top_window(DWORD process, const std::string& title, bool visible_only);

// How many top-level windows of `process` carry this title.
int count_top_windows(DWORD process, const std::string& title);

// The first descendant of `parent` of the given window class, depth first.
HWND find_descendant(HWND parent, const std::string& class_name);

// The window's text (WM_GETTEXT, which the system carries across processes);
// for a status bar, the text of its first field.
std::string window_text(HWND window);

// Copies what the screen shows of the window into a PNG file (RGB, 8 bits a
// channel).  Returns the number of distinct colours seen, 0 on failure: a
// window that painted nothing shows one or two.
int save_window_png(HWND window, const std::string& path);

// The text of the Loader's log window ("Verbose Information") in `process`,
// which is opened first when it is hidden.
std::string log_text(DWORD process);
