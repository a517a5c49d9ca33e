// verbose_log: the one diagnostic call of every Zintra program.
//
// Each call formats its arguments printf-style and hands exactly one entry to
// the sink the program installed.  The text is passed on as formatted: a
// message that itself ends in "\n" reaches the sink with that line feed, and
// a sink that shows lines (the Loader's log window) shows it as an extra empty
// line.  Without a sink the message is dropped.
//
// Process-wide and not thread-safe: like the rest of the Loader it is only
// called from the thread that runs the program's main loop.
#pragma once

typedef void (*verbose_log_sink)(const char* line);

// Installs the sink (nullptr drops every message) and returns the previous one.
verbose_log_sink verbose_log_set_sink(verbose_log_sink sink);

void verbose_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
