// What zintra_cli tells its user, from any thread: a progress bar on a
// terminal, plain lines when the output is a file or a pipe, or one JSON
// object a line with --json.  Every board is named by its USB location.
#pragma once

#include <string>

enum class ReportStyle { bar, lines, json };

// Chooses the style; with `verbose` the log lines (verbose_log) are shown
// too, on standard error (in JSON as "log" events on standard output);
// with `only_errors` nothing but errors, interruptions, the failed boards of
// a watch and the exit event.
void report_start(ReportStyle style, bool verbose, bool only_errors);

// Ends a progress bar's line, so that the shell's prompt starts afresh.
void report_end();

// The board the calling thread works on; its log lines are marked with it.
void report_set_thread_board(const std::string& location);

enum class BoardMode { bootloader, running };

struct BoardFacts {
    std::string location;
    std::string node;  // the system's device node
    BoardMode mode = BoardMode::bootloader;
    std::string model;          // display name; "" when unknown
    int code_size = 0;          // 0 when unknown
    int version = -1;           // bootloader version x 100; -1 when unknown
    std::string product;        // running boards: "serial" or "hid" and the product id
    std::string serial_number;  // the USB serial number; "" when unknown
    bool in_use = false;        // open in another program
    bool no_access = false;     // this user may not open it
};

void report_board(const char* event, const BoardFacts& board);  // "found" or "listed"
void report_begin(const std::string& location, int blocks);     // programming begins
void report_block(const std::string& location, int count, int total, int index);
void report_eeprom_written(const std::string& location);
void report_bootloader_updated(const std::string& location, int version);
void report_written(const std::string& location, int blocks);
void report_rebooted(const std::string& location);
void report_error(const std::string& location, const std::string& message);  // location may be ""
// Waiting, and the like; location "" when the note is about no one board.
void report_note(const std::string& location, const std::string& text);
// --dry-run: what a board would get (update_version 0: no bootloader update).
void report_would_write(const std::string& location, int blocks, int eeprom_bytes, int update_version);
// A board's state when a signal ended the run.
void report_stopped(const std::string& location, const std::string& text);
// --watch: one board done, with its outcome in words and its exit status;
// and the tally at the end.
void report_finished(const std::string& location, const std::string& model, const char* outcome, int status,
                     double seconds);
void report_tally(int written, int failed, int too_soon);
// The last event; signal_number 0 when no signal ended the run.
void report_exit(int status, int signal_number = 0);

// The text as a JSON string literal, quotes included; bytes that are not
// well-formed UTF-8 become U+FFFD.
std::string json_string(const std::string& text);
