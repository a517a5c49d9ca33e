// verbose_log: the one diagnostic call of every Zintra program.
//
// Each call formats its arguments printf-style and hands exactly one entry to
// the sink the program installed.  The text is passed on as formatted: a
// message that itself ends in "\n" reaches the sink with that line feed, and
// a sink that shows lines (the Loader's log window) shows it as an extra empty
// line.  Without a sink the message is dropped.
//
// Process-wide.  The sink is installed once, before any other thread logs;
// after that verbose_log may be called from several threads at once (the
// command-line loader writes boards on threads of their own), and the sink
// must then be safe for that.  The Loader logs from its main thread only.
#pragma once

typedef void (*verbose_log_sink)(const char* line);

// Installs the sink (nullptr drops every message) and returns the previous one.
verbose_log_sink verbose_log_set_sink(verbose_log_sink sink);

void verbose_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
