// The remote-control protocol as the server sees one connection: its line
// buffer, its pending directory and the commands, apart from the sockets
// and apart from the Loader, which it reaches only through RemoteLoader.
//
// The connection's owner reads into the buffer (remote_read_room bytes at
// remote_read_position), hands the count to remote_add_input and carries
// out the complete lines with remote_run_commands, as many at a time as it
// likes.  Replies go out through the record's `send`, one call per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t REMOTE_LINE_BUFFER_SIZE = 16384;  // input held is one less, plus a zero byte

// How many log lines one source (a connection, or the server's own lines on
// connections) may write per second.  A build tool's exchange is a dozen;
// a client that floods, or a storm of connections, would otherwise fill the
// log window with tens of thousands a second, and the window's work and
// memory are the Loader's.
constexpr unsigned REMOTE_LOG_LINES_PER_SECOND = 50;

struct RemoteLogBudget {
    int64_t window_start_ms = -1;
    unsigned used = 0;
    unsigned left_out = 0;
};

// verbose_log within the budget: beyond it lines are counted, not logged,
// and the first line of the next second is preceded by
// "remote: %u log lines left out".
void remote_log(RemoteLogBudget* budget, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The Loader as the commands see it: what the status block reports, what
// file: and auto: change, and what they ask of it.  The Loader implements
// it over its own state (loader/remote_loader.cpp); the protocol's tests
// pass one of their own.
//
// Every call comes from the thread that carries out the commands.  load_file,
// start_program and refresh_commands may run a nested event loop (a message
// box), in which other connections' commands run and change what the other
// calls answer: the commands ask afresh after each of them and keep nothing
// they read across one.
class RemoteLoader {
public:
    virtual ~RemoteLoader() = default;

    // The current HEX file: a directory that ends with its separator (or is
    // empty) and a bare file name; each stays valid until the next load_file.
    virtual const std::string& file_directory() = 0;
    virtual const std::string& file_name() = 0;
    // Whether the last load read the current file into the image.
    virtual bool file_readable() = 0;
    // Makes that file the current one and loads it now (also while an
    // operation runs: the one being written stays put).
    virtual void load_file(const std::string& directory, const std::string& name) = 0;

    // Automatic mode.  Setting it changes the mode alone; the window's
    // commands follow with refresh_commands, programming with start_program.
    virtual bool automatic_mode() = 0;
    virtual void set_automatic_mode(bool on) = 0;

    // The board in bootloader mode that the Loader holds, if any; the
    // arrivals and departures of boards it has seen since it started.
    virtual bool board_connected() = 0;
    virtual uint32_t boards_arrived() = 0;
    virtual uint32_t boards_left() = 0;
    // The program memory the current file may fill: the connected board's,
    // or that of the board seen last.
    virtual int32_t code_size() = 0;

    // The step of the Loader's one operation (operation/operation.h), 0
    // while it is idle.
    virtual int operation_state() = 0;
    // Programs the connected board with the current file, through the
    // checks a program operation begins with.  Only asked while idle and
    // with a board connected.
    virtual void start_program() = 0;
    // Sets the window's commands (enabled, checked) from the state.
    virtual void refresh_commands() = 0;
};

struct RemoteConnection {
    char line_buffer[REMOTE_LINE_BUFFER_SIZE] = {};
    uint32_t fill_count = 0;
    bool has_pending_directory = false;
    std::string pending_directory;
    // Set when the buffer filled up without a line feed: everything up to
    // the next line feed belongs to that over-long line and is dropped.
    bool discarding = false;
    RemoteLogBudget log_budget;

    // Writes reply bytes to the connection; never waits.
    void (*send)(RemoteConnection* connection, const char* bytes, size_t length) = nullptr;
    void* socket = nullptr;  // the owner's handle, for `send`
    // What the commands work on; set by the owner before any input.
    RemoteLoader* loader = nullptr;
};

// Free space for the next read.
size_t remote_read_room(const RemoteConnection* connection);
char* remote_read_position(RemoteConnection* connection);

// Takes `count` bytes just read into the buffer.
void remote_add_input(RemoteConnection* connection, size_t count);

// Carries out at most `max_commands` of the complete lines held, in order,
// and keeps a partial line for later; true when complete lines are left
// over.  A line holding a zero byte, and a line that fills the whole buffer
// without a line feed, cannot be a command: each is dropped (up to and
// including its line feed) and answered once with the unknown-command reply
// when its line feed arrives.
bool remote_run_commands(RemoteConnection* connection, size_t max_commands);

// Both of the above, carrying out every complete line.
void remote_take_input(RemoteConnection* connection, size_t count);

// Carries out one command line (without its line feed).
void remote_command(RemoteConnection* connection, const std::string& line);

// Writes the ten-line status block, in one piece.
void send_status(RemoteConnection* connection);
